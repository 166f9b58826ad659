#pragma once

#include <string>

#include "InternalException.h"

namespace socketio {

// A failed socket call: "<call> failed with error code '<errno>' : <system text>", from the calling
// thread's errno at construction. Never logged when made.
class SocketException : public InternalException {
public:
  explicit SocketException(const char* call);
  SocketException(const char* call, int error);

  // The text the exception carries for `call` and `error`.
  static std::string describe(const char* call, int error);
};

}  // namespace socketio
