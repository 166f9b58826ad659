#pragma once

#include <memory>

#include "ProxyResolver.h"
#include "common/RefCnt.h"
#include "net/ITransportProtocol.h"
#include "socket_options.h"

namespace tcp {

// The "tcp" transport: plain byte channels over TCP and plain listening servers.
// openChannel connects on the caller's thread (blocking), then registers the channel with the reactor;
// on any failure nothing stays open. EnableProxy=true connects through the HTTP proxy that proxy discovery
// names for the URI (the transport keeps one resolver for its whole life), else directly.
class TCPTransportProtocol : public virtual net::ITransportProtocol {
public:
  explicit TCPTransportProtocol(const socketio::socket_options& options);
  ~TCPTransportProtocol() override;

  const char* getScheme() override;
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override;
  // The options are not read.
  net::IChannelServer* startChannelServer(net::IReactor* reactor, const char* uri, net::IChannelAcceptor* acceptor,
                                          const char* options) override;

protected:
  Common::SmartPtr<net::IChannel> openTcpChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                                 const char* options);
  net::IChannelServer* startTcpChannelServer(net::IReactor* reactor, const char* uri,
                                             net::IChannelAcceptor* acceptor, const char* options);

  socketio::socket_options socketOptions_;
  std::unique_ptr<ProxyResolver::IResolver> resolver_;
};

}  // namespace tcp
