#pragma once

#include <log4cxx/logger.h>

#include <memory>
#include <mutex>

#include "ProxyResolver.h"
#include "net/IChannel.h"
#include "net/IReactor.h"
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

class WebSocketClientChannel;

// Runs the WebSocket opening handshake for `uri` on a connected channel, gives it `handler` and registers
// it with `reactor`; the channel is closed when a step fails. Returns the channel with the caller's reference.
Common::SmartPtr<net::IChannel> startClientChannel(WebSocketClientChannel* channel, net::IReactor* reactor,
                                                   const std::string& uri, net::IChannelHandler* handler);

// What both WebSocket transports answer to startChannelServer: the request logged at INFO on `logger`,
// then InternalException "startChannelServer: WebSocket channel servers are not supported".
[[noreturn]] void refuseChannelServer(const log4cxx::LoggerPtr& logger, const char* uri,
                                      net::IChannelAcceptor* acceptor, const char* options);

}  // namespace websocket
