/*
 * Keeps a map from URI scheme to transport and forwards each open or listen request to the
 * matching entry. The constructor fills the map through the same routine that serves later
 * registrations, so duplicates are refused alike in both. Requests parse the URI only to pick the
 * transport, which then receives the original arguments and does the connecting or listening. The
 * map's references keep the transports alive, and lookups hand out bare pointers.
 */
#include "ChannelFactory.h"

#include <log4cxx/logger.h>

#include "HTTPSTransportProtocol.h"
#include "HTTPTransportProtocol.h"
#include "InternalException.h"
#include "SSLTransportProtocol.h"
#include "TCPTransportProtocol.h"
#include "WebSocketSecureTransportProtocol.h"
#include "WebSocketTransportProtocol.h"
#include "net/URI.h"

namespace net {
namespace {

log4cxx::LoggerPtr channelFactoryLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.net.ChannelFactory");
  return l;
}

}  // namespace

ChannelFactory::ChannelFactory(const SocketOptions& options) : socketOptions_(options) {
  // If a later registration throws, the already built map member is destroyed and releases the
  // transports added so far.
  const socketio::socket_options copy(socketOptions_);
  // Every factory registers its transports in this order: "tcp", "http", "https", "ssl", "ws", "wss".
  registerTransportProtocolImpl(new tcp::TCPTransportProtocol(copy));
  registerTransportProtocolImpl(new tcp::HTTPTransportProtocol(copy));
  registerTransportProtocolImpl(new ssl::HTTPSTransportProtocol(copy));
  registerTransportProtocolImpl(new ssl::SSLTransportProtocol(copy));
  registerTransportProtocolImpl(new websocket::WebSocketTransportProtocol(copy));
  registerTransportProtocolImpl(new websocket::WebSocketSecureTransportProtocol(copy));
}

ChannelFactory::~ChannelFactory() = default;

void ChannelFactory::registerTransportProtocol(ITransportProtocol* protocol) { registerTransportProtocolImpl(protocol); }

void ChannelFactory::registerTransportProtocolImpl(ITransportProtocol* protocol) {
  // The reference is taken before anything can throw. A caller that holds no reference of its own
  // must not touch the transport after a refusal.
  Common::SmartPtr<ITransportProtocol> keep(protocol);  // a refused fresh transport is freed
  const std::string scheme = protocol->getScheme();
  LOG4CXX_TRACE(channelFactoryLogger(), "registerTransportProtocol('" << scheme << "')");
  // Checked explicitly because emplace would silently leave the existing entry in place and the
  // caller would not learn of the clash.
  if (protocols_.count(scheme) != 0)
    throw InternalException("transport protocol '" + scheme + "' already registered", true);
  protocols_.emplace(scheme, keep);
}

void ChannelFactory::unregisterTransportProtocol(const char* scheme) {
  LOG4CXX_TRACE(channelFactoryLogger(), "unregisterTransportProtocol('" << scheme << "')");
  if (protocols_.erase(scheme) == 0)
    LOG4CXX_DEBUG(channelFactoryLogger(), "unregisterTransportProtocol: '" << scheme << "' not found, ignoring it");
}

ITransportProtocol* ChannelFactory::getTransportProtocol(const char* scheme) const {
  LOG4CXX_TRACE(channelFactoryLogger(), "getTransportProtocol('" << scheme << "')");
  // The match is exact and case-sensitive: "TCP" does not find an entry stored under "tcp".
  auto it = protocols_.find(scheme);
  if (it == protocols_.end()) {
    LOG4CXX_DEBUG(channelFactoryLogger(), "getTransportProtocol: '" << scheme << "' not found, returning a null pointer");
    return nullptr;
  }
  // Without a reference of its own, the caller can rely on this pointer only while the entry stays
  // registered.
  return it->second.get();
}

ITransportProtocol* ChannelFactory::transportFor(const char* uri) const {
  const std::string scheme = URI::FromString(uri == nullptr ? "" : uri).getScheme();
  ITransportProtocol* protocol = getTransportProtocol(scheme.c_str());
  if (protocol == nullptr) throw InternalException("transport protocol '" + scheme + "' not recognized", true);
  return protocol;
}

Common::SmartPtr<IChannel> ChannelFactory::openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                                       const char* options) {
  // No reference is held on the transport during the call, so unregistering its scheme meanwhile
  // could destroy it in use.
  return transportFor(uri)->openChannel(reactor, uri, handler, options);
}

IChannelServer* ChannelFactory::startChannelServer(IReactor* reactor, const char* uri, IChannelAcceptor* acceptor,
                                                   const char* options) {
  return transportFor(uri)->startChannelServer(reactor, uri, acceptor, options);
}

}  // namespace net
