#pragma once

#include <chrono>

#include "WebSocketConnect.h"
#include "common/RefCnt.h"
#include "net/ITransportProtocol.h"
#include "socket_options.h"

namespace websocket {

// The "ws" transport: WebSocket client channels over TCP, directly or through the user's HTTP proxy.
// openChannel connects, runs the opening handshake and registers the channel, all on the caller's
// thread; on failure nothing stays open.
// Thread: several threads may open channels at once.
class WebSocketTransportProtocol : public virtual net::ITransportProtocol, public OpensUnwatched {
public:
  // `handshakeTimeLimit` bounds the WebSocket opening handshake.
  explicit WebSocketTransportProtocol(const socketio::socket_options& options,
                                      std::chrono::milliseconds handshakeTimeLimit = std::chrono::seconds(30));
  ~WebSocketTransportProtocol() override;

  const char* getScheme() override;
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override;
  Common::SmartPtr<net::IChannel> openUnwatched(const char* uri, net::IChannelHandler* handler,
                                                const char* options) override;
  // A listening WebSocket server (startWebSocketServer); its opening handshakes are bounded by the same
  // handshake limit.
  net::IChannelServer* startChannelServer(net::IReactor* reactor, const char* uri, net::IChannelAcceptor* acceptor,
                                          const char* options) override;

private:
  const socketio::socket_options socketOptions_;
  const std::chrono::milliseconds handshakeTimeLimit_;
  ResolverSlot resolver_;
};

}  // namespace websocket
