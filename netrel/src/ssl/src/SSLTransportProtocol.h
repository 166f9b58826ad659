#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "ProxyResolver.h"
#include "SocketHandle.h"
#include "common/RefCnt.h"
#include "net/ITransportProtocol.h"
#include "net/Options.h"
#include "net/URI.h"
#include "socket_options.h"

namespace ssl {

// The "ssl" transport: byte channels over TLS. openChannel connects, runs the whole client handshake on
// the caller's thread (bounded by the handshake time limit) and checks the server's certificate against
// the URI's host (ValidateServerName, default "true"); startChannelServer listens and lets each accepted
// channel run its server handshake on the reactor thread. Every open and server start builds a fresh TLS
// context from its option string. A URI without a port gets none. EnableProxy=true connects through the
// proxy that proxy discovery names for the URI (the resolver is made at the first such connect), else
// directly.
//
// Thread: openChannel and startChannelServer may run on several threads at once.
// Failure: exceptions leave with nothing open or registered (socket closed, TLS object freed).
class SSLTransportProtocol : public virtual net::ITransportProtocol {
public:
  static constexpr std::chrono::milliseconds kHandshakeTimeLimit{30000};

  explicit SSLTransportProtocol(const socketio::socket_options& options,
                                std::chrono::milliseconds handshakeTimeLimit = kHandshakeTimeLimit);
  ~SSLTransportProtocol() override;

  const char* getScheme() override;
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override;
  net::IChannelServer* startChannelServer(net::IReactor* reactor, const char* uri, net::IChannelAcceptor* acceptor,
                                          const char* options) override;

  // The client connection steps shared with other TLS transports: connect, TLS context, server name
  // indication (not for an IP address), handshake, certificate check. With a resolver the TCP connection
  // goes through the proxies it names (then directly). Returns the connected, still blocking socket and its
  // TLS object (the caller owns both). Throws the socket layer's exceptions, tools::SSLException,
  // tools::InternalException or ssl::InternalException; nothing stays open then.
  static socketio::socket_t connectClient(const net::URI& target, const net::OptionMap& options,
                                          const socketio::socket_options& socketOptions,
                                          std::chrono::milliseconds handshakeTimeLimit, SSL*& ssl,
                                          ProxyResolver::IResolver* resolver = nullptr);
  // The transport's proxy resolver, made at the first call; shared by every connect of the transport.
  ProxyResolver::IResolver* proxyResolver();

protected:
  Common::SmartPtr<net::IChannel> openSslChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                 const char* options);
  net::IChannelServer* startSslChannelServer(net::IReactor* reactor, const char* uri,
                                             net::IChannelAcceptor* acceptor, const char* options);

  socketio::socket_options socketOptions_;

private:

  const std::chrono::milliseconds handshakeTimeLimit_;
  std::once_flag resolverOnce_;
  std::unique_ptr<ProxyResolver::IResolver> resolver_;
};

}  // namespace ssl
