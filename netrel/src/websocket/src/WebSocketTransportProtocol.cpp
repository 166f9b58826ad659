/*
 * Opens client channels for ws URIs and starts listening servers for them. openChannel hands the
 * transport itself to openWatched together with the reactor. openUnwatched works without a
 * reactor: it parses the URI and the options, connects a TCP socket and gives that socket to a new
 * WebSocketChannel, which goes to openClientChannel with the handler. The socket options and
 * handshake limit fixed at construction serve client channels and servers alike.
 */
#include "WebSocketTransportProtocol.h"

#include <log4cxx/logger.h>

#include "InternalException.h"
#include "WebSocketChannel.h"
#include "common/Mask.h"
#include "net/Exception.h"
#include "net/Options.h"
#include "net/URI.h"

namespace websocket {
namespace {

log4cxx::LoggerPtr webSocketTransportProtocolLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WebSocketTransportProtocol");
  return l;
}

}  // namespace

WebSocketTransportProtocol::WebSocketTransportProtocol(const socketio::socket_options& options,
                                                       std::chrono::milliseconds handshakeTimeLimit)
    : socketOptions_(options), handshakeTimeLimit_(handshakeTimeLimit) {}

WebSocketTransportProtocol::~WebSocketTransportProtocol() = default;

const char* WebSocketTransportProtocol::getScheme() { return "ws"; }

Common::SmartPtr<net::IChannel> WebSocketTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                        net::IChannelHandler* handler, const char* options) {
  return openWatched(*this, reactor, uri, handler, options);
}

Common::SmartPtr<net::IChannel> WebSocketTransportProtocol::openUnwatched(const char* uri, net::IChannelHandler* handler,
                                                                          const char* options) {
  // A null URI becomes an empty string here, since building a std::string from a null pointer is
  // undefined.
  const std::string text = uri == nullptr ? "" : uri;
  LOG4CXX_INFO(webSocketTransportProtocolLogger(), "openChannel('" << Common::maskSecrets(text) << "', '" << net::optionsForLog(options) << "')");
  net::URI target = net::URI::FromString(text);
  // A port that reads as 0 is replaced by 80. The channel below gets the unchanged text, not
  // target, so this default does not show in the URI it is given.
  if (target.getPort() == 0) target.setPort(80);

  socketio::socket_t socket = socketio::kInvalidSocket;
  try {
    net::OptionMap map;
    net::parseOptions(map, options);
    socket = connectWebSocketSocket(target, map, resolver_, socketOptions_, webSocketTransportProtocolLogger());
  } catch (const net::RuntimeException& e) {
    // Every failure of the socket layer reaches the caller as this transport's exception.
    throw InternalException(e.what(), true);
  }

  // This stands outside the try block, so an exception from opening the channel passes through as
  // it was thrown.
  return openClientChannel(new WebSocketChannel(socket, socketOptions_, handshakeTimeLimit_), text, handler);
}

net::IChannelServer* WebSocketTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                                    net::IChannelAcceptor* acceptor, const char* options) {
  return startWebSocketServer(webSocketTransportProtocolLogger(), false, reactor, uri, acceptor, options, socketOptions_, handshakeTimeLimit_);
}

}  // namespace websocket
