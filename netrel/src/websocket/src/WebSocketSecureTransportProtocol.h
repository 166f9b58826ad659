#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "WebSocketConnect.h"
#include "common/RefCnt.h"
#include "net/ITransportProtocol.h"
#include "socket_options.h"

namespace websocket {

// The "wss" transport: WebSocket client channels over TLS, directly or through the user's HTTP proxy.
// openChannel connects, runs the TLS handshake (server name indication for host names, the certificate
// check unless ValidateServerName is not "true") and the WebSocket opening handshake, and registers the
// channel, all on the caller's thread and each handshake within its time limit; on failure nothing stays
// open. `handshakeTimeLimit` bounds the TLS handshake and the WebSocket opening handshake each. Channel
// servers run the server role over "tcp" or "ssl" channel servers.
// Thread: several threads may open channels at once.
class WebSocketSecureTransportProtocol : public virtual net::ITransportProtocol, public OpensUnwatched {
public:
  explicit WebSocketSecureTransportProtocol(const socketio::socket_options& options,
                                            std::chrono::milliseconds handshakeTimeLimit = std::chrono::seconds(30));
  ~WebSocketSecureTransportProtocol() override;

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
