/*
 * Rewrites the URI to HTTPS defaults and leaves the opening and listening to the inherited SSL
 * functions. Both entry points log their arguments and pass the URI through webURI; openChannel
 * also fills in a proxy option.
 */
#include "HTTPSTransportProtocol.h"

#include <log4cxx/logger.h>

#include "common/Mask.h"

namespace ssl {
namespace {

log4cxx::LoggerPtr httpsTransportProtocolLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.ssl.HTTPSTransportProtocol");
  return l;
}

// Port 0 counts as not given and becomes 443, while 8443 stays. The incoming scheme is always
// replaced, and a null uri is parsed as an empty string.
net::URI webURI(const char* uri) {
  net::URI u = net::URI::FromString(uri == nullptr ? "" : uri);
  if (u.getPort() == 0) u.setPort(443);
  u.setScheme("https");
  return u;
}

std::string logText(const char* uri) { return Common::maskSecrets(uri == nullptr ? "" : uri); }

}  // namespace

const char* HTTPSTransportProtocol::getScheme() { return "https"; }

Common::SmartPtr<net::IChannel> HTTPSTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                    net::IChannelHandler* handler,
                                                                    const char* options) {
  LOG4CXX_INFO(httpsTransportProtocolLogger(), "openChannel('" << logText(uri) << "', " << static_cast<void*>(handler) << ", '"
                                         << net::optionsForLog(options) << "')");
  const net::URI target = webURI(uri);
  net::OptionMap map;
  net::parseOptions(map, options);
  // Set only when absent, so a caller's explicit "false" survives.
  if (!net::hasOption(map, "EnableProxy")) net::setOption(map, "EnableProxy", "true");
  // Both c_str() pointers refer to temporaries that live only until this call returns.
  return openSslChannel(reactor, target.ToString().c_str(), handler, net::formatOptions(map).c_str());
}

net::IChannelServer* HTTPSTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                                net::IChannelAcceptor* acceptor, const char* options) {
  LOG4CXX_INFO(httpsTransportProtocolLogger(), "startChannelServer('" << logText(uri) << "', " << static_cast<void*>(acceptor) << ", '"
                                                << net::optionsForLog(options) << "')");
  // The options go on unchanged, without the EnableProxy default.
  return startSslChannelServer(reactor, webURI(uri).ToString().c_str(), acceptor, options);
}

}  // namespace ssl
