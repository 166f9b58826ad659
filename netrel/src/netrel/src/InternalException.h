#pragma once

#include <string>

#include "net/Exception.h"

namespace net {

// The exception of the module object and the channel factory; logs its message once at WARN on
// "netrel.net.InternalException" when made with the log flag.
class InternalException : public RuntimeException {
public:
  InternalException(const char* message, bool log);
  InternalException(const std::string& message, bool log) : InternalException(message.c_str(), log) {}
};

}  // namespace net
