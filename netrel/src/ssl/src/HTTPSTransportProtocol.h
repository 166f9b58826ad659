#pragma once

#include "SSLTransportProtocol.h"

namespace ssl {

// The "https" transport: the "ssl" transport with the defaults of HTTPS, port 443 and EnableProxy "true"
// when the options do not say otherwise.
class HTTPSTransportProtocol : public SSLTransportProtocol {
public:
  using SSLTransportProtocol::SSLTransportProtocol;

  const char* getScheme() override;
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override;
  net::IChannelServer* startChannelServer(net::IReactor* reactor, const char* uri, net::IChannelAcceptor* acceptor,
                                          const char* options) override;
};

}  // namespace ssl
