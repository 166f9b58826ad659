#pragma once

#include "TCPTransportProtocol.h"

namespace tcp {

// The "http" transport: "tcp" with a web address's defaults. Port 80 when the URI has none; EnableProxy
// on unless the caller sets it. No HTTP is spoken.
class HTTPTransportProtocol : public TCPTransportProtocol {
public:
  explicit HTTPTransportProtocol(const socketio::socket_options& options) : TCPTransportProtocol(options) {}

  const char* getScheme() override;
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override;
  net::IChannelServer* startChannelServer(net::IReactor* reactor, const char* uri, net::IChannelAcceptor* acceptor,
                                          const char* options) override;
};

}  // namespace tcp
