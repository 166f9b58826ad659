/*
 * Builds client channels and servers for the WebSocket transports out of the socket, proxy, TCP
 * and TLS layers. For a client, connectWebSocketSocket yields a connected socket,
 * openClientChannel runs the opening handshake on a channel and attaches the handler, and
 * openWatched adds the registration with the reactor as the last step. For a server,
 * startWebSocketServer starts a TCP or TLS server whose acceptor is the WebSocket server it
 * returns. A client channel that fails after it exists is closed here before the exception travels
 * on, because its destructor closes nothing.
 */
#include "WebSocketConnect.h"

#include "InternalException.h"
#include "ProxySocketConnect.h"
#include "SelectReactor.h"
#include "SSLTransportProtocol.h"
#include "SocketUtils.h"
#include "TCPTransportProtocol.h"
#include "WebSocketChannelServer.h"
#include "WebSocketClientChannel.h"
#include "common/Mask.h"

namespace websocket {

// The lock stays held while the resolver is created, so a second thread waits and gets the same
// object. If creation throws, the slot stays empty and the next call tries again. The slot keeps
// ownership of the returned pointer.
ProxyResolver::IResolver* ResolverSlot::get() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!resolver_) resolver_.reset(ProxyResolver::createResolver());
  return resolver_.get();
}

socketio::socket_t connectWebSocketSocket(const net::URI& target, const net::OptionMap& options, ResolverSlot& resolver,
                                          const socketio::socket_options& socketOptions,
                                          const log4cxx::LoggerPtr& logger) {
  // The resolver is fetched on this branch only: a direct connection does not cause one to be
  // created.
  if (net::isOptionOn(options, "EnableProxy", "true"))
    return socketio::SocketConnectAttemptProxy(target, resolver.get(), socketOptions);
  LOG4CXX_INFO(logger, "Connecting through proxy was disabled, only trying a direct connection attempt");
  return socketio::SocketConnect(target, socketOptions);
}

Common::SmartPtr<net::IChannel> openClientChannel(WebSocketClientChannel* channel, const std::string& uri,
                                                  net::IChannelHandler* handler) {
  // The reference is taken before anything can throw, so the channel is still alive for the close
  // below and is released on either way out.
  Common::SmartPtr<WebSocketClientChannel> held(channel);
  try {
    channel->openLogicalConnection(uri.c_str());
    // Set after the handshake: a failed opening reaches the caller as the exception alone, not
    // through the handler as well.
    channel->setChannelHandler(handler);
  } catch (...) {
    // close never throws, so the rethrow below passes on the original failure.
    channel->close();
    throw;
  }
  return held;
}

void OpensUnwatched::watch(net::IReactor* reactor, net::IChannel* channel) {
  // A cast across two unrelated interfaces, which needs the run-time type. It gives null for a
  // foreign channel and for a null pointer, and both end in the exception.
  auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(channel);
  if (subscriber == nullptr) throw InternalException("the channel was not made by this network module", true);
  socketio::SelectReactor::fromReactor(reactor)->registerSubscriber(subscriber);
}

Common::SmartPtr<net::IChannel> openWatched(OpensUnwatched& transport, net::IReactor* reactor, const char* uri,
                                            net::IChannelHandler* handler, const char* options) {
  Common::SmartPtr<net::IChannel> channel = transport.openUnwatched(uri, handler, options);
  try {
    // From here on the reactor thread may deliver to the handler, even before this function has
    // returned.
    transport.watch(reactor, channel.get());
  } catch (...) {
    channel->close();
    throw;
  }
  return channel;
}

net::IChannelServer* startWebSocketServer(const log4cxx::LoggerPtr& logger, bool secure, net::IReactor* reactor,
                                          const char* uri, net::IChannelAcceptor* acceptor, const char* options,
                                          const socketio::socket_options& socketOptions,
                                          std::chrono::milliseconds handshakeTimeLimit) {
  // A null URI becomes empty text, since a std::string must not be built from a null pointer.
  const std::string text = uri == nullptr ? "" : uri;
  // The two transports have always written this line differently.
  LOG4CXX_INFO(logger, "startChannelServer('" << Common::maskSecrets(text) << (secure ? "', " : ", ")
                                              << static_cast<void*>(acceptor) << "', '" << net::optionsForLog(options)
                                              << "')");
  LOG4CXX_WARN(logger, "EXMPERIMENTAL SUPPORT for WebSocket SERVER");
  if (acceptor == nullptr) throw InternalException("startChannelServer: the acceptor cannot be null", true);
  net::URI local = net::URI::FromString(text);
  // Only a URI that names no port gets the scheme's default; ":0" asks for a free port, as on "tcp". The
  // parsed URI keeps no difference between the two: the text tells.
  const size_t start = text.find("://");
  const std::string rest = start == std::string::npos ? "" : text.substr(start + 3);
  // The authority ends at the first "/", "?" or "#", so a colon in the path or query is not taken
  // for a port separator.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  const bool portNamed = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (local.getPort() == 0 && !portNamed) local.setPort(secure ? 443 : 80);
  local.setScheme(secure ? "https" : "http");
  const std::string underlyingURI = local.ToString();

  Common::SmartPtr<net::ITransportProtocol> transport;
  if (secure)
    transport = new ssl::SSLTransportProtocol(socketOptions);
  else
    transport = new tcp::TCPTransportProtocol(socketOptions);
  Common::SmartPtr<WebSocketChannelServer> server(
      new WebSocketChannelServer(acceptor, secure, socketOptions, handshakeTimeLimit));
  Common::SmartPtr<net::IChannelServer> underlying(
      transport->startChannelServer(reactor, underlyingURI.c_str(), server.get(), options));
  std::string localURI = underlyingURI;
  if (local.getPort() == 0) {
    // A free port: callers need the one bound to reach the server.
    local.setPort(net::URI::FromString(underlying->getLocalURI()).getPort());
    localURI = local.ToString();
  }
  server->setUnderlyingServer(underlying.get(), localURI.c_str());
  // The underlying server holds the WebSocket server as its acceptor until it is closed.
  return server.get();
}

}  // namespace websocket
