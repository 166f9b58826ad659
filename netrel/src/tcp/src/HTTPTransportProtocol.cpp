/*
 * Adapts web addresses and options, then hands the work to the TCP helpers openTcpChannel and
 * startTcpChannelServer; both entry points log their masked arguments first and normalize the URI
 * through webURI.
 */
#include "HTTPTransportProtocol.h"

#include <log4cxx/logger.h>

#include "common/Mask.h"
#include "net/Options.h"
#include "net/URI.h"

namespace tcp {
namespace {

log4cxx::LoggerPtr httpTransportProtocolLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.tcp.HTTPTransportProtocol");
  return l;
}

// Port 0 counts as no port, so an explicit 0 also becomes 80, while 8080 stays. Any scheme given
// is overwritten with "http", and null is parsed as an empty string.
net::URI webURI(const char* uri) {
  net::URI u = net::URI::FromString(uri == nullptr ? "" : uri);
  if (u.getPort() == 0) u.setPort(80);
  u.setScheme("http");
  return u;
}

std::string logText(const char* uri) { return Common::maskSecrets(uri == nullptr ? "" : uri); }

}  // namespace

const char* HTTPTransportProtocol::getScheme() { return "http"; }

Common::SmartPtr<net::IChannel> HTTPTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                   net::IChannelHandler* handler, const char* options) {
  LOG4CXX_INFO(httpTransportProtocolLogger(), "openChannel('" << logText(uri) << "', " << static_cast<void*>(handler) << "', '"
                                         << net::optionsForLog(options) << "')");
  const net::URI target = webURI(uri);
  net::OptionMap map;
  net::parseOptions(map, options);
  // Only absence is tested, so a caller's "false" survives.
  if (!net::hasOption(map, "EnableProxy")) net::setOption(map, "EnableProxy", "true");
  return openTcpChannel(reactor, target.ToString().c_str(), handler, net::formatOptions(map).c_str());
}

net::IChannelServer* HTTPTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                               net::IChannelAcceptor* acceptor, const char* options) {
  LOG4CXX_INFO(httpTransportProtocolLogger(), "startChannelServer('" << logText(uri) << "', " << static_cast<void*>(acceptor) << "', '"
                                                << net::optionsForLog(options) << "')");
  // Unlike openChannel, this passes the options on unchanged: no EnableProxy default is added for
  // a server. The URI text is a temporary, valid only until this call returns.
  return startTcpChannelServer(reactor, webURI(uri).ToString().c_str(), acceptor, options);
}

}  // namespace tcp
