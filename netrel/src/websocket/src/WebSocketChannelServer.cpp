#include "WebSocketChannelServer.h"

#include <log4cxx/logger.h>

#include <exception>

#include "common/Mask.h"

namespace websocket {

constexpr uint64_t WebSocketChannelServer::kMaxMessageSize;

namespace {

log4cxx::LoggerPtr webSocketChannelServerLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WebSocketChannelServer");
  return l;
}

}  // namespace

WebSocketChannelServer::WebSocketChannelServer(net::IChannelAcceptor* acceptor, bool secure,
                                               const socketio::socket_options& options,
                                               std::chrono::milliseconds handshakeTimeLimit)
    : m_Acceptor(acceptor), m_bSecure(secure), m_SocketOptions(options), handshakeTimeLimit_(handshakeTimeLimit) {}

WebSocketChannelServer::~WebSocketChannelServer() {
  m_LocalURI.clear();
  m_UnderlyingServer.reset();
  m_Acceptor.reset();
}

void WebSocketChannelServer::setUnderlyingServer(net::IChannelServer* server, const char* localURI) {
  m_UnderlyingServer = server;
  m_LocalURI = localURI == nullptr ? "" : localURI;
}

void WebSocketChannelServer::close() {
  LOG4CXX_INFO(webSocketChannelServerLogger(), "close[" << Common::maskSecrets(m_LocalURI) << "]()");
  Common::SmartPtr<net::IChannelServer> server = std::move(m_UnderlyingServer);
  m_UnderlyingServer.reset();
  if (server) server->close();
}

net::IChannelHandler* WebSocketChannelServer::accept(net::IChannel* underlyingChannel) {
  try {
    Common::SmartPtr<WSChannel> channel(new WSChannel(static_cast<uint64_t>(m_SocketOptions.sendBufferSize),
                                                      static_cast<uint64_t>(m_SocketOptions.receiveBufferSize),
                                                      m_bSecure, kMaxMessageSize, handshakeTimeLimit_));
    // The user decides before the engine connection exists; the channel has no URIs yet.
    Common::SmartPtr<net::IChannelHandler> handler(m_Acceptor->accept(channel.get()));
    if (!handler) {
      LOG4CXX_INFO(webSocketChannelServerLogger(), "not accepting connection '" << underlyingChannel->getDescription() << "'");
      // Destroyed here unless the user kept a reference; the underlying server closes the socket.
      return nullptr;
    }
    channel->setReceiveBudget(m_Acceptor->receiveBudget());
    channel->accept(underlyingChannel);
    channel->setChannelHandler(handler.get());
    // Held by the underlying channel from here on, before this call's own reference goes; the underlying
    // server installs the same handler again.
    underlyingChannel->setChannelHandler(channel.get());
    return channel.get();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(webSocketChannelServerLogger(), "accept failed due to exception: '" << e.what() << "'");
  } catch (...) {
    LOG4CXX_ERROR(webSocketChannelServerLogger(), "accept failed due to an unknown exception caught");
  }
  return nullptr;
}

}  // namespace websocket
