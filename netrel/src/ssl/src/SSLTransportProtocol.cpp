/*
 * Opens TLS client channels and TLS listeners and registers both with a select reactor. A client
 * open parses its URI and options, then connects and finishes the handshake on the calling thread
 * in connectClient, and only afterwards wraps the socket and TLS object in a channel. A server
 * start listens first, sets up its TLS context and gives socket and context to a channel server.
 * The raw socket has an owner at each handover, and the handler around a failing step closes it
 * before the exception goes on.
 */
#include "SSLTransportProtocol.h"

#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "InternalException.h"
#include "ProxySocketConnect.h"
#include "SSLChannel.h"
#include "SSLChannelServer.h"
#include "SSLContext.h"
#include "SSLException.h"
#include "SelectReactor.h"
#include "SocketUtils.h"
#include "OpenSsl.h"
#include "common/Mask.h"

namespace ssl {
namespace {

// A function-local static is made at the first call, safely across threads, so logging does not
// depend on the order in which static objects are initialised.
log4cxx::LoggerPtr sslTransportProtocolLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.ssl.SSLTransportProtocol");
  return l;
}

}  // namespace

SSLTransportProtocol::SSLTransportProtocol(const socketio::socket_options& options,
                                           std::chrono::milliseconds handshakeTimeLimit)
    : socketOptions_(options), handshakeTimeLimit_(handshakeTimeLimit) {}

SSLTransportProtocol::~SSLTransportProtocol() = default;

const char* SSLTransportProtocol::getScheme() { return "ssl"; }

socketio::socket_t SSLTransportProtocol::connectClient(const net::URI& target, const net::OptionMap& options,
                                                       const socketio::socket_options& socketOptions,
                                                       std::chrono::milliseconds handshakeTimeLimit, SSL*& ssl,
                                                       ProxyResolver::IResolver* resolver) {
  // Set to null first and filled only after the last check, so a caller that catches an exception
  // never sees a half-made TLS object.
  ssl = nullptr;
  const socketio::socket_t socket = resolver != nullptr
                                        ? socketio::SocketConnectAttemptProxy(target, resolver, socketOptions)
                                        : socketio::SocketConnect(target, socketOptions);
  SSL* made = nullptr;
  try {
    // SSL_new takes its own reference to the context, so this shared pointer may end with the try
    // block while the connection lives on.
    const std::shared_ptr<SSL_CTX> context = tools::SSLContext::sharedClientContext(options);
    // OpenSSL's error queue belongs to the thread and outlives single calls. SSL_get_error looks
    // at it, so a leftover entry could make a later result read as SSL_ERROR_SSL.
    ERR_clear_error();
    made = SSL_new(context.get());
    if (made == nullptr) throw tools::SSLException(0, "openssl", true);

    const std::string host = target.getHost();
    if (tools::SSLContext::isIpAddress(host)) {
      // Server name indication carries host names only; an address is checked against the certificate's
      // address entries instead.
      LOG4CXX_DEBUG(sslTransportProtocolLogger(), "no server name indication for the address '" << host << "'");
    } else {
      const int r = SSL_set_tlsext_host_name(made, host.c_str());
      if (r < 1)
        throw InternalException(
            tools::SSLException::ssl_error_text(SSL_get_error(made, r), "SSL_set_tlsext_host_name", nullptr).c_str(),
            true);
    }

    SSL_set_fd(made, socketio::toFd(socket));
    // The socket still blocks; the limit keeps a silent server from holding the caller for ever.
    tools::setSocketTimeouts(socket, handshakeTimeLimit);
    // The elapsed time tells an expired limit from a quick failure. With a limit of 1500 ms, a
    // certificate refused after 20 ms throws without the time limit warning.
    const auto started = std::chrono::steady_clock::now();
    const int r = SSL_connect(made);
    if (r < 1 && std::chrono::steady_clock::now() - started >= handshakeTimeLimit)
      LOG4CXX_WARN(sslTransportProtocolLogger(), "TLS/SSL handshake with '" << Common::maskSecrets(target.ToString())
                                                        << "' did not complete within " << handshakeTimeLimit.count()
                                                        << " ms");
    if (r < 1)
      throw InternalException(
          tools::SSLException::ssl_error_text(SSL_get_error(made, r), "SSL_connect", nullptr).c_str(), true);
    tools::setSocketTimeouts(socket, std::chrono::milliseconds(0));

    // The name checked is the host of the target URI, also when the connection runs through a
    // proxy. A mismatch throws into the handler below, which drops the finished connection.
    if (net::isOptionOn(options, "ValidateServerName", "true"))
      tools::SSLContext::validateCertificates(made, host.c_str());
  } catch (...) {
    // SSL_free accepts null, so this handler also serves failures before SSL_new. Clearing the
    // queue keeps this connection's errors out of the thread's next OpenSSL call.
    SSL_free(made);
    ERR_clear_error();
    socketio::closeFd(socketio::toFd(socket));
    throw;
  }
  ssl = made;
  return socket;
}

ProxyResolver::IResolver* SSLTransportProtocol::proxyResolver() {
  // Concurrent first calls wait for a single creation. If it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(resolverOnce_, [this] { resolver_.reset(ProxyResolver::createResolver()); });
  return resolver_.get();
}

// Only forwards: the work sits in a protected method, which a derived transport can call with its
// own URI and options.
Common::SmartPtr<net::IChannel> SSLTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                  net::IChannelHandler* handler, const char* options) {
  return openSslChannel(reactor, uri, handler, options);
}

Common::SmartPtr<net::IChannel> SSLTransportProtocol::openSslChannel(net::IReactor* reactor, const char* uri,
                                                                     net::IChannelHandler* handler,
                                                                     const char* options) {
  const std::string text = uri == nullptr ? "" : uri;
  LOG4CXX_INFO(sslTransportProtocolLogger(), "openChannel('" << Common::maskSecrets(text) << "', " << static_cast<void*>(handler) << ", '"
                                         << net::optionsForLog(options) << "')");
  // The reactor and the URI are settled before a socket exists, so an exception from either has
  // nothing to clean up.
  socketio::SelectReactor* select = socketio::SelectReactor::fromReactor(reactor);
  const net::URI target = net::URI::FromString(text);
  tools::initialiseOpenSsl();
  net::OptionMap map;
  net::parseOptions(map, options);
  // The proxy is off unless asked for, and a null resolver makes connectClient connect directly,
  // so proxy discovery costs nothing in the usual case.
  ProxyResolver::IResolver* resolver = net::isOptionOn(map, "EnableProxy", "false") ? proxyResolver() : nullptr;

  SSL* ssl = nullptr;
  const socketio::socket_t socket = connectClient(target, map, socketOptions_, handshakeTimeLimit_, ssl, resolver);
  Common::SmartPtr<SSLChannel> channel(new SSLChannel(socket, ssl, true));
  // The handler must be in place before registration, since the reactor thread may deliver events
  // as soon as it knows the channel.
  channel->setChannelHandler(handler);
  try {
    select->registerSubscriber(channel.get());
  } catch (...) {
    channel->close();  // neither the socket nor the TLS object outlives the refused channel
    throw;
  }
  return channel;
}

net::IChannelServer* SSLTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                              net::IChannelAcceptor* acceptor, const char* options) {
  return startSslChannelServer(reactor, uri, acceptor, options);
}

net::IChannelServer* SSLTransportProtocol::startSslChannelServer(net::IReactor* reactor, const char* uri,
                                                                 net::IChannelAcceptor* acceptor, const char* options) {
  const std::string text = uri == nullptr ? "" : uri;
  LOG4CXX_INFO(sslTransportProtocolLogger(), "startChannelServer('" << Common::maskSecrets(text) << "', " << static_cast<void*>(acceptor)
                                                << ", '" << net::optionsForLog(options) << "')");
  socketio::SelectReactor* select = socketio::SelectReactor::fromReactor(reactor);
  const net::URI local = net::URI::FromString(text);
  tools::initialiseOpenSsl();
  const socketio::socket_t socket = socketio::SocketListen(local, socketOptions_);
  net::OptionMap map;
  net::parseOptions(map, options);
  tools::SSLContext context(map);
  try {
    // No object owns the listening socket yet, so a failed setup, such as one with an unusable
    // certificate, must close the descriptor here.
    context.setup(false);
  } catch (...) {
    socketio::closeFd(socketio::toFd(socket));
    throw;
  }
  // The server keeps a reference to this transport and takes over the context, so the local
  // context must not be used after the move.
  Common::SmartPtr<SSLChannelServer> server(
      new SSLChannelServer(socket, this, std::move(context), acceptor, socketOptions_));
  try {
    select->registerSubscriber(server.get());
  } catch (...) {
    server->close();
    throw;
  }
  return server.get();
}

}  // namespace ssl
