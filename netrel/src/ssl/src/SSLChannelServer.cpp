/*
 * Accepts TCP connections on a listening socket and wraps each in an SSLChannel whose TLS
 * handshake is still to come. onEvents takes one connection per call and hands it to onAccept,
 * which creates the TLS object from the shared context, asks the acceptor for a handler and
 * registers the channel with a reactor. fieldsLock_ guards reactor_, which is copied out under the
 * lock before use.
 */
#include "SSLChannelServer.h"

#include <log4cxx/logger.h>
#include <openssl/err.h>

#include <exception>
#include <sstream>
#include <stdexcept>

#include "SSLChannel.h"
#include "SSLException.h"
#include "SSLTransportProtocol.h"
#include "SocketUtils.h"

namespace ssl {
namespace {

log4cxx::LoggerPtr sslChannelServerLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.ssl.SSLChannelServer");
  return l;
}

}  // namespace

SSLChannelServer::SSLChannelServer(socketio::socket_t socket, SSLTransportProtocol* transport,
                                   tools::SSLContext&& context, net::IChannelAcceptor* acceptor,
                                   const socketio::socket_options& options)
    : socket_(socket),
      transport_(transport),
      context_(std::move(context)),
      acceptor_(acceptor),
      socketOptions_(options) {
  localURI_ = socketio::SocketLocalURI(socket, false, "ssl").ToString();
}

SSLChannelServer::~SSLChannelServer() { socketio::closeSocket(socket_); }

void SSLChannelServer::close() {
  // Holds a reference so that the object outlives the unregistering, even if that drops another
  // one.
  Common::SmartPtr<SSLChannelServer> keep(this);
  LOG4CXX_TRACE(sslChannelServerLogger(), "close()");
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = reactor_;
  }
  // Runs without fieldsLock_, since a call back into getReactor or setReactor would deadlock on
  // it. The socket is closed only afterwards, so the reactor is not left with a descriptor number
  // that may be reused.
  if (reactor) reactor->unregisterSubscriber(this);
  socketio::closeSocket(socket_);
}

socketio::SelectReactor* SSLChannelServer::getReactor() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return reactor_.get();
}

void SSLChannelServer::setReactor(socketio::SelectReactor* reactor, const uint64_t& /*now*/) {
  // Declared before the guard and so destroyed after it: the old reactor's reference is released
  // with the lock already free.
  Common::SmartPtr<socketio::SelectReactor> old;
  std::lock_guard<std::mutex> guard(fieldsLock_);
  old = std::move(reactor_);
  reactor_ = reactor;
}

bool SSLChannelServer::onEvents(const short& events, const uint64_t& /*now*/) {
  LOG4CXX_TRACE(sslChannelServerLogger(), "OnEvents(" << events << ")");
  if (!(events & socketio::Read)) {
    LOG4CXX_WARN(sslChannelServerLogger(), "unexpected event " << events << " on the listening socket " << localURI_);
    return false;
  }
  if (socket_.load() == socketio::kInvalidSocket) return false;
  net::URI remote;
  remote.setScheme("tcp");
  socketio::socket_t accepted = socketio::SocketAccept(socket_.load(), remote, socketOptions_);
  if (accepted != socketio::kInvalidSocket)
    onAccept(remote, accepted);
  else
    LOG4CXX_WARN(sslChannelServerLogger(), "onAccept on new socket failed on " << localURI_);
  // Also true after a failed accept, so one lost connection is not reported like an unexpected
  // event.
  return true;
}

// Takes the socket by reference and invalidates it once a channel owns it. After a failure,
// whether channel is set decides who closes the descriptor.
void SSLChannelServer::onAccept(const net::URI& remote, socketio::socket_t& socket) noexcept {
  Common::SmartPtr<SSLChannel> channel;
  try {
    std::ostringstream text;
    remote.Print(text);
    LOG4CXX_INFO(sslChannelServerLogger(), "accept '" << text.str() << "'");
    // Errors left in this thread's OpenSSL queue could otherwise be mistaken for a failure of the
    // calls below.
    ERR_clear_error();
    SSL* ssl = SSL_new(context_.context());
    if (ssl == nullptr) throw tools::SSLException(0, "openssl", true);
    if (SSL_set_fd(ssl, socketio::toFd(socket)) != 1) {
      // No channel owns ssl yet, so it is freed here; the descriptor stays open until closeFd
      // below.
      SSL_free(ssl);
      throw tools::SSLException(0, "openssl", true);
    }
    channel = new SSLChannel(socket, ssl, false);
    socket = socketio::kInvalidSocket;  // the channel owns it now
    net::IChannelHandler* handler = acceptor_->accept(channel.get());
    if (handler != nullptr) {
      // Set before registering, because events may arrive as soon as the reactor knows the
      // channel.
      channel->setChannelHandler(handler);
      Common::SmartPtr<socketio::SelectReactor> reactor;
      {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        reactor = reactor_;
      }
      if (!reactor) throw std::runtime_error("the channel server is closed");
      // The acceptor may pick another reactor for this channel; null keeps the server's own.
      if (net::IReactor* chosen = acceptor_->reactorFor(channel.get()))
        reactor = socketio::SelectReactor::fromReactor(chosen);
      reactor->registerSubscriber(channel.get());
    } else {
      // A null handler turns the connection down; with no handshake done, no close alert is sent.
      channel->terminateConnection();
    }
    return;
  } catch (const std::exception& e) {
    LOG4CXX_WARN(sslChannelServerLogger(), "onAccept on new socket failed: '" << e.what() << "'");
  } catch (...) {
    LOG4CXX_WARN(sslChannelServerLogger(), "onAccept on new socket failed: unknown exception");
  }
  // No TLS object or no registration: the connection ends at once, with nothing sent.
  if (channel)
    channel->terminateConnection();
  else
    socketio::closeFd(socketio::toFd(std::exchange(socket, socketio::kInvalidSocket)));
}

}  // namespace ssl
