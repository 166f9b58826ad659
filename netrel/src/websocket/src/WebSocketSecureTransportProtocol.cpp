/*
 * Opens "wss" client channels and starts WebSocket servers over TLS. A client open goes from
 * openChannel through openWatched, and openUnwatched does the work in a fixed order: parse the URI
 * and options, connect the socket, run the TLS handshake, check the certificate, then hand socket
 * and TLS object to a new channel for the WebSocket opening. Until that hand-over this code owns
 * both and releases them on any exception. The socket options and the handshake limit are const
 * and serve clients and servers alike.
 */
#include "WebSocketSecureTransportProtocol.h"

#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "InternalException.h"
#include "SSLContext.h"
#include "SSLException.h"
#include "WebSocketSSLChannel.h"
#include "OpenSsl.h"
#include "common/Mask.h"
#include "net/Options.h"
#include "net/URI.h"

namespace websocket {
namespace {

log4cxx::LoggerPtr webSocketSecureTransportProtocolLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WebSocketSecureTransportProtocol");
  return l;
}

}  // namespace

WebSocketSecureTransportProtocol::WebSocketSecureTransportProtocol(const socketio::socket_options& options,
                                                                   std::chrono::milliseconds handshakeTimeLimit)
    : socketOptions_(options), handshakeTimeLimit_(handshakeTimeLimit) {}

WebSocketSecureTransportProtocol::~WebSocketSecureTransportProtocol() = default;

const char* WebSocketSecureTransportProtocol::getScheme() { return "wss"; }

Common::SmartPtr<net::IChannel> WebSocketSecureTransportProtocol::openChannel(net::IReactor* reactor, const char* uri,
                                                                              net::IChannelHandler* handler, const char* options) {
  // Passes itself as the OpensUnwatched; openUnwatched takes no reactor, so the reactor stays with
  // openWatched.
  return openWatched(*this, reactor, uri, handler, options);
}

Common::SmartPtr<net::IChannel> WebSocketSecureTransportProtocol::openUnwatched(const char* uri, net::IChannelHandler* handler,
                                                                                const char* options) {
  // A std::string must not be built from a null pointer, so a null URI becomes empty text.
  const std::string text = uri == nullptr ? "" : uri;
  LOG4CXX_INFO(webSocketSecureTransportProtocolLogger(), "openChannel('" << Common::maskSecrets(text) << "', '" << net::optionsForLog(options) << "')");
  net::URI target = net::URI::FromString(text);
  if (target.getPort() == 0) target.setPort(443);
  tools::initialiseOpenSsl();
  net::OptionMap map;
  net::parseOptions(map, options);
  // Stands before the try: if connecting throws, there is no socket here for the catch to close.
  const socketio::socket_t socket = connectWebSocketSocket(target, map, resolver_, socketOptions_, webSocketSecureTransportProtocolLogger());

  SSL* ssl = nullptr;
  try {
    const std::shared_ptr<SSL_CTX> context = tools::SSLContext::sharedClientContext(map);
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // be taken for a failure of this handshake.
    ERR_clear_error();
    // SSL_new takes its own reference to the context, so the TLS object stays valid after the
    // local shared_ptr is gone.
    ssl = SSL_new(context.get());
    if (ssl == nullptr) throw tools::SSLException(0, "openssl", true);

    const std::string host = target.getHost();
    if (tools::SSLContext::isIpAddress(host)) {
      // Server name indication carries host names only; an address is checked against the certificate's
      // address entries instead.
      LOG4CXX_DEBUG(webSocketSecureTransportProtocolLogger(), "no server name indication for the address '" << host << "'");
    } else {
      // Must come before SSL_connect, since the name travels in the first handshake message.
      // Returns 1 on success.
      const int r = SSL_set_tlsext_host_name(ssl, host.c_str());
      if (r < 1)
        throw InternalException(
            tools::SSLException::ssl_error_text(SSL_get_error(ssl, r), "SSL_set_tlsext_host_name", nullptr), true);
    }
    SSL_set_fd(ssl, socketio::toFd(socket));
    // The socket still blocks; the limit keeps a silent server from holding the caller for ever.
    tools::setSocketTimeouts(socket, handshakeTimeLimit_);
    const int r = SSL_connect(ssl);
    if (r < 1)
      throw InternalException(tools::SSLException::ssl_error_text(SSL_get_error(ssl, r), "SSL_connect", nullptr), true);
    // Zero lifts the limit again, so that it does not cut off later reads on a quiet connection.
    tools::setSocketTimeouts(socket, std::chrono::milliseconds(0));
    if (net::isOptionOn(map, "ValidateServerName", "true")) {
      // Possible only now, as the server's certificate arrives during the handshake; an exception
      // from here still closes everything below.
      tools::SSLContext::validateCertificates(ssl, host.c_str());
    } else {
      LOG4CXX_WARN(webSocketSecureTransportProtocolLogger(), "the server certificate of '" << Common::maskSecrets(target.ToString())
                                                           << "' is not checked (ValidateServerName)");
    }
  } catch (...) {
    // Accepts null, the value when no TLS object was made. SSL_set_fd leaves the descriptor's
    // ownership with the caller, hence the separate closeFd.
    SSL_free(ssl);
    ERR_clear_error();
    socketio::closeFd(socketio::toFd(socket));
    throw;
  }

  // Outside the try, because the channel now owns socket and TLS object and the catch would free
  // them a second time. The null context means the channel has none of its own to free.
  return openClientChannel(new WebSocketSSLChannel(socket, ssl, nullptr, socketOptions_, handshakeTimeLimit_), text, handler);
}

net::IChannelServer* WebSocketSecureTransportProtocol::startChannelServer(net::IReactor* reactor, const char* uri,
                                                                          net::IChannelAcceptor* acceptor, const char* options) {
  // The URI goes on unchanged, without the 443 default, so port 0 can ask for a free port.
  return startWebSocketServer(webSocketSecureTransportProtocolLogger(), true, reactor, uri, acceptor, options, socketOptions_, handshakeTimeLimit_);
}

}  // namespace websocket
