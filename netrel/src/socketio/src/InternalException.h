#pragma once

#include <string>

#include "net/Exception.h"

namespace socketio {

// The exception of the socket layer (reactor, socket utilities, proxy connect). Made with the log flag
// set, it logs its message once at WARN on "netrel.socketio.InternalException". Callers mask secrets in
// the message before making it.
class InternalException : public net::RuntimeException {
public:
  InternalException(const char* message, bool log);
  InternalException(const std::string& message, bool log) : InternalException(message.c_str(), log) {}

protected:
  InternalException(const char* message, NoLog n) : net::RuntimeException(message, n) {}
};

}  // namespace socketio
