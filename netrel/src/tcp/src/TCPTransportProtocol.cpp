/*
 * Opens client channels and listening servers, both by the same path: parse the URI, obtain a
 * socket, wrap it in a channel or server object, and register that with the select reactor behind
 * the caller's reactor. The public overrides only forward to the protected functions, which
 * derived transports can call directly. Socket options and the proxy resolver are shared by all
 * calls on one transport.
 */
#include "TCPTransportProtocol.h"

#include <log4cxx/logger.h>

#include "SelectReactor.h"
#include "ProxySocketConnect.h"
#include "SocketUtils.h"
#include "TCPChannel.h"
#include "TCPChannelServer.h"
#include "common/Mask.h"
#include "net/Options.h"
#include "net/URI.h"

namespace tcp {
namespace {

log4cxx::LoggerPtr tcpTransportProtocolLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.tcp.TCPTransportProtocol");
  return l;
}

}  // namespace

TCPTransportProtocol::TCPTransportProtocol(const socketio::socket_options& options)
    : socketOptions_(options), resolver_(ProxyResolver::createResolver()) {}

TCPTransportProtocol::~TCPTransportProtocol() = default;

const char* TCPTransportProtocol::getScheme() { return "tcp"; }

Common::SmartPtr<net::IChannel> TCPTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                  net::IChannelHandler* handler, const char* options) {
  return openTcpChannel(reactor, uri, handler, options);
}

Common::SmartPtr<net::IChannel> TCPTransportProtocol::openTcpChannel(net::IReactor* reactor, const char* uri,
                                                                     net::IChannelHandler* handler,
                                                                     const char* options) {
  // A null URI becomes an empty string, since building a std::string from a null pointer is
  // undefined.
  const std::string text = uri == nullptr ? "" : uri;
  LOG4CXX_INFO(tcpTransportProtocolLogger(), "openChannel('" << Common::maskSecrets(text) << "', '" << net::optionsForLog(options) << "')");
  // The reactor lookup and the parsing come before the connect, so an exception from them leaves
  // no socket to close.
  socketio::SelectReactor* select = socketio::SelectReactor::fromReactor(reactor);
  const net::URI target = net::URI::FromString(text);
  net::OptionMap map;
  net::parseOptions(map, options);
  // Without an EnableProxy entry the default "false" applies and the connect is direct. The
  // resolver is only lent as a raw pointer; the transport keeps ownership.
  const socketio::socket_t socket = net::isOptionOn(map, "EnableProxy", "false")
                                        ? socketio::SocketConnectAttemptProxy(target, resolver_.get(), socketOptions_)
                                        : socketio::SocketConnect(target, socketOptions_);

  Common::SmartPtr<TCPChannel> channel(new TCPChannel(socket));
  // The handler is set before registration, because the reactor may report events on the channel
  // as soon as it knows it.
  channel->setChannelHandler(handler);
  try {
    select->registerSubscriber(channel.get());
  } catch (...) {
    channel->close();  // the connected socket does not outlive the refused channel
    throw;
  }
  return channel;
}

net::IChannelServer* TCPTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                              net::IChannelAcceptor* acceptor, const char* options) {
  return startTcpChannelServer(reactor, uri, acceptor, options);
}

net::IChannelServer* TCPTransportProtocol::startTcpChannelServer(net::IReactor* reactor, const char* uri,
                                                                 net::IChannelAcceptor* acceptor, const char* options) {
  const std::string text = uri == nullptr ? "" : uri;
  LOG4CXX_INFO(tcpTransportProtocolLogger(), "startChannelServer('" << Common::maskSecrets(text) << ", " << static_cast<void*>(acceptor)
                                                << "', '" << net::optionsForLog(options) << "')");
  socketio::SelectReactor* select = socketio::SelectReactor::fromReactor(reactor);
  const net::URI local = net::URI::FromString(text);
  // Listening starts before registration, so a failure here throws with nothing yet to undo.
  const socketio::socket_t socket = socketio::SocketListen(local, socketOptions_);
  Common::SmartPtr<TCPChannelServer> server(new TCPChannelServer(socket, acceptor, socketOptions_));
  try {
    select->registerSubscriber(server.get());
  } catch (...) {
    server->close();
    throw;
  }
  // The local smart pointer gives up its reference on return, so the raw pointer is usable only
  // while another reference keeps the server alive.
  return server.get();
}

}  // namespace tcp
