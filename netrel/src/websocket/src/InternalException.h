#pragma once

#include <string>

#include "net/Exception.h"

namespace websocket {

// The exception of the WebSocket transports, channels and channel server; logs once at WARN on
// "netrel.websocket.InternalException" when made with the log flag.
class InternalException : public net::RuntimeException {
public:
  InternalException(const char* message, bool log);
  InternalException(const std::string& message, bool log) : InternalException(message.c_str(), log) {}
};

}  // namespace websocket
