#pragma once

#include <log4cxx/logger.h>

#include <memory>
#include <mutex>

#include "ProxyResolver.h"
#include "SocketHandle.h"
#include "net/Options.h"
#include "net/URI.h"
#include "socket_options.h"

namespace websocket {

// The proxy resolver of one transport: made at its first use, once, also when several threads connect
// at the same moment; kept for the transport's life.
class ResolverSlot {
public:
  ProxyResolver::IResolver* get();

private:
  std::mutex lock_;
  std::unique_ptr<ProxyResolver::IResolver> resolver_;
};

// The connected, blocking TCP socket for a WebSocket connection to `target`: with EnableProxy "true" (the
// default) through the first proxy that opens a tunnel, else directly (logged at INFO on `logger`).
// Throws what the proxy and socket layers throw.
socketio::socket_t connectWebSocketSocket(const net::URI& target, const net::OptionMap& options, ResolverSlot& resolver,
                                          const socketio::socket_options& socketOptions,
                                          const log4cxx::LoggerPtr& logger);

}  // namespace websocket
