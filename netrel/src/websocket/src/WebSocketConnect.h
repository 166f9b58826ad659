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

// A transport whose channels a caller may take before the reactor watches them. A relay that holds the
// client's first bytes sends them at once and registers the channel while they travel: a registration
// from another thread waits for a wake-up of the reactor thread and then one of the caller, and before the
// first bytes that wait was part of every tunnel's time to its first answer.
class OpensUnwatched {
public:
  // As openChannel, without the registration: a connected channel whose handshakes are done and whose
  // handler is set. Throws as openChannel; nothing stays open then.
  virtual Common::SmartPtr<net::IChannel> openUnwatched(const char* uri, net::IChannelHandler* handler,
                                                        const char* options) = 0;
  // Registers a channel of openUnwatched with `reactor`. Throws InternalException when the reactor takes no
  // more sockets or has stopped; the caller closes the channel then.
  virtual void watch(net::IReactor* reactor, net::IChannel* channel);

protected:
  ~OpensUnwatched() = default;
};

// Runs the WebSocket opening handshake for `uri` on a connected channel and gives it `handler`; the
// channel is closed when a step fails. Returns the channel with the caller's reference.
Common::SmartPtr<net::IChannel> openClientChannel(WebSocketClientChannel* channel, const std::string& uri,
                                                  net::IChannelHandler* handler);
// openChannel of a transport from its openUnwatched: the channel registered with `reactor`, or closed and
// the failure thrown.
Common::SmartPtr<net::IChannel> openWatched(OpensUnwatched& transport, net::IReactor* reactor, const char* uri,
                                            net::IChannelHandler* handler, const char* options);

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
