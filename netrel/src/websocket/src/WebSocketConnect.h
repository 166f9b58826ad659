#pragma once

#include <log4cxx/logger.h>

#include <chrono>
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

// What both WebSocket transports do in startChannelServer: the request logged at INFO and the
// experimental-support warning at WARN on `logger`, a TCP ("ws") or TLS ("wss") channel server started on
// the URI under the scheme "http" or "https" with `options`, and a WebSocketChannelServer on top of it,
// which is returned. A URI without a port listens on 80 ("ws") or 443 ("wss"); an explicit port 0 on a
// free port, which the server's local URI then names. Throws what the URI and the underlying transport
// throw, and InternalException for a null acceptor.
net::IChannelServer* startWebSocketServer(const log4cxx::LoggerPtr& logger, bool secure, net::IReactor* reactor,
                                          const char* uri, net::IChannelAcceptor* acceptor, const char* options,
                                          const socketio::socket_options& socketOptions,
                                          std::chrono::milliseconds handshakeTimeLimit);

}  // namespace websocket
