#pragma once

#include <chrono>
#include <string>

#include "WSChannel.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "socket_options.h"

namespace websocket {

// The channel server of the "ws" and "wss" transports. It does not listen itself: it is the acceptor of
// an underlying channel server (TCP or TLS), and makes every connection that one accepts a WSChannel in
// the server role, which it hands to the user's acceptor before the opening handshake. The accept path
// never throws.
// Thread: accept runs on the underlying server's reactor thread; setUnderlyingServer and close on the
// caller's. Accepted channels live on after close.
// Ownership: reference counted, made with no reference; holds the user's acceptor until destroyed and the
// underlying server until close.
class WebSocketChannelServer : public virtual net::IChannelServer, public virtual net::IChannelAcceptor {
public:
  static constexpr uint64_t kMaxMessageSize = 65536;

  // `acceptor` must not be null. `handshakeTimeLimit` bounds each connection's opening handshake.
  WebSocketChannelServer(net::IChannelAcceptor* acceptor, bool secure, const socketio::socket_options& options,
                         std::chrono::milliseconds handshakeTimeLimit = WSChannel::kDefaultHandshakeTimeLimit);
  ~WebSocketChannelServer() override;

  void setUnderlyingServer(net::IChannelServer* server, const char* localURI);

  const char* getLocalURI() override { return m_LocalURI.c_str(); }
  void close() override;

  net::IChannelHandler* accept(net::IChannel* underlyingChannel) override;

private:
  Common::SmartPtr<net::IChannelAcceptor> m_Acceptor;
  const bool m_bSecure;
  const socketio::socket_options m_SocketOptions;
  const std::chrono::milliseconds handshakeTimeLimit_;
  Common::SmartPtr<net::IChannelServer> m_UnderlyingServer;
  std::string m_LocalURI;
};

}  // namespace websocket
