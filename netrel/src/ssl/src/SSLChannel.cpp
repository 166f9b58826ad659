#include "SSLChannel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <log4cxx/logger.h>

#include <cerrno>

#include "SSLException.h"
#include "SocketUtils.h"

namespace ssl {
namespace {

log4cxx::LoggerPtr sslChannelLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.ssl.SSLChannel");
  return l;
}

const char* errorName(int e) { return tools::SSLException::ssl_error_name(e); }

// The error text of a failed TLS call and whether the socket merely would block. errno must still be
// what the call left.
std::string errorText(int e, const char* operation, bool& wouldBlock) {
  int socketError = 0;
  std::string text = tools::SSLException::ssl_error_text(e, operation, &socketError);
  wouldBlock = socketError == EWOULDBLOCK;
  return text;
}

}  // namespace

SSLChannel::SSLChannel(socketio::socket_t socket, SSL* ssl, bool handshakeDone)
    : socket_(socket), ssl_(ssl), handshakeDone_(handshakeDone) {
  const int fd = socketio::toFd(socket);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Partial writes make send answer like a socket's; a moved buffer is allowed because callers offer the
  // same bytes again from wherever they keep them.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  localURI_ = socketio::SocketLocalURI(socket, true, "ssl").ToString();
  remoteURI_ = socketio::SocketPeerURI(socket, "ssl").ToString();
  description_ = localURI_ + " <-> " + remoteURI_;
}

SSLChannel::~SSLChannel() {
  // Normally terminated already; a channel dropped without it must not leak its socket or TLS object.
  if (ssl_) SSL_free(ssl_);
  socketio::closeSocket(socket_);
}

Common::SmartPtr<net::IChannelHandler> SSLChannel::currentHandler() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return handler_;
}

net::IChannelHandler* SSLChannel::getChannelHandler() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return handler_.get();
}

void SSLChannel::setChannelHandler(net::IChannelHandler* handler) {
  LOG4CXX_TRACE(sslChannelLogger(), "setChannelHandler");
  Common::SmartPtr<net::IChannelHandler> old;
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    old = std::move(handler_);
    handler_ = handler;
    reactor = reactor_;
  }
  readOffer_.resume();
  // The new handler may want other events than the reactor waits for now.
  if (reactor) reactor->interestChanged();
}

socketio::SelectReactor* SSLChannel::getReactor() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return reactor_.get();
}

void SSLChannel::setReactor(socketio::SelectReactor* reactor, const uint64_t& now) {
  Common::SmartPtr<socketio::SelectReactor> old;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    old = std::move(reactor_);
    reactor_ = reactor;
  }
  lastActivity_ = now;
}

void SSLChannel::close() {
  Common::SmartPtr<SSLChannel> keep(this);
  LOG4CXX_INFO(sslChannelLogger(), "close[" << description_ << "]()");
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = std::move(reactor_);
  }
  // The reactor thread may be inside the TLS object now: free it only after the reactor has let go.
  if (reactor) reactor->unregisterSubscriber(this);
  terminateConnection();
}

void SSLChannel::terminateConnection() {
  LOG4CXX_DEBUG(sslChannelLogger(), "terminateConnection[" << description_ << "]()");
  SSL* ssl;
  {
    std::lock_guard<std::mutex> guard(sslLock_);
    ssl = std::exchange(ssl_, nullptr);
  }
  if (ssl) {
    // The close alert only on a socket that is still ours: one the reactor closed may already carry
    // another connection under the same number.
    if (handshakeDone_ && socket_.load() != socketio::kInvalidSocket) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  socketio::closeSocket(socket_);
}

short SSLChannel::getEventMask() {
  if (!handshakeDone_) return handshakeEvents_;
  const bool holdBack = readOffer_.holdBack();
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  short mask = (handler && handler->wantsToWrite()) ? socketio::Write : 0;
  // Paused: neither the socket nor the bytes decrypted already are read, so neither may wake the reactor.
  if ((handler && !handler->wantsToRead()) || holdBack) return mask;
  mask |= socketio::Read;
  std::lock_guard<std::mutex> guard(sslLock_);
  if (ssl_ && SSL_pending(ssl_) > 0) mask |= socketio::Pending;
  return mask;
}

bool SSLChannel::end(net::IChannelHandler* handler, bool closed) {
  terminateConnection();
  if (handler) {
    if (closed)
      handler->onClose();
    else
      handler->onError();
  }
  return false;
}

void SSLChannel::onReactorStopped() {
  Common::SmartPtr<SSLChannel> keep(this);
  LOG4CXX_DEBUG(sslChannelLogger(), "onReactorStopped[" << description_ << "]: the reactor stopped, the connection ends");
  end(currentHandler().get(), false);
}

bool SSLChannel::onEvents(const short& events, const uint64_t& now) {
  lastActivity_ = now;
  Common::SmartPtr<SSLChannel> keep(this);
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();

  // The reactor closes the socket of a channel it sweeps for idleness, then calls once more.
  if (socket_.load() == socketio::kInvalidSocket || ssl_ == nullptr) return end(handler.get(), false);

  if (!handshakeDone_) {
    // The peer's end may also arrive between this look and the handshake's own read, which then fails
    // for it: a second look tells that apart from a handshake that failed on what the peer sent.
    auto peerEnded = [&] {
      char byte;
      return ::recv(socketio::toFd(socket_.load()), &byte, 1, MSG_PEEK) == 0;
    };
    if (!peerEnded() && handleAccept()) return true;
    if (peerEnded()) {
      LOG4CXX_DEBUG(sslChannelLogger(), "TLS/SSL handshake with '"
                                  << remoteURI_
                                  << "' failed because the socket was closed before the handshake could complete");
      return end(handler.get(), true);
    }
    return end(handler.get(), false);
  }

  if (events & (socketio::Read | socketio::Pending)) {
    char byte;
    int r = 0;
    int e = SSL_ERROR_NONE;
    {
      // A user thread may be sending through the same TLS object.
      std::lock_guard<std::mutex> guard(sslLock_);
      // A stale error of the thread's queue would make SSL_get_error misread the result.
      ERR_clear_error();
      r = SSL_peek(ssl_, &byte, 1);
      if (r < 1) e = SSL_get_error(ssl_, r);
    }
    if (r < 1) {
      switch (e) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_CONNECT:
        case SSL_ERROR_WANT_ACCEPT:
          break;
        case SSL_ERROR_ZERO_RETURN:
          return end(handler.get(), true);
        default: {
          bool wouldBlock = false;
          const std::string text = errorText(e, "SSL_peek", wouldBlock);
          if (!wouldBlock) {
            LOG4CXX_WARN(sslChannelLogger(), "onEvents[" << description_ << "]: " << text);
            return end(handler.get(), false);
          }
        }
      }
    } else if (handler && handler->wantsToRead()) {
      // Only with decrypted bytes at hand: a partial record gives the handler nothing to read. A handler
      // that paused since the reactor asked leaves them inside TLS.
      const uint64_t token = readOffer_.begin();
      const uint64_t before = taken_;
      handler->onRead(this);
      readOffer_.end(token, taken_ == before);
    }
    // Closed by its own handler: it has left the reactor already and hears nothing more.
    if (socket_.load() == socketio::kInvalidSocket || ssl_ == nullptr) return true;
    // A close alert that the handler's reads met ends the channel now, not at some later socket event.
    bool received = false;
    {
      std::lock_guard<std::mutex> guard(sslLock_);
      received = ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    if (received) return end(handler.get(), true);
  }
  if ((events & socketio::Write) && handler) {
    handler->onWrite(this);
    // A paused channel is not read, so no read would ever see the broken connection: its failed write
    // ends it.
    if (sendFailed_ && ssl_ != nullptr && socket_.load() != socketio::kInvalidSocket && !handler->wantsToRead())
      return end(handler.get(), false);
  }
  return true;
}

bool SSLChannel::handleAccept() {
  LOG4CXX_DEBUG(sslChannelLogger(), "initiating/continueing TLS/SSL handshake with '" << remoteURI_ << "'");
  ERR_clear_error();
  const int r = SSL_accept(ssl_);
  if (r == 1) {
    handshakeDone_ = true;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    char buf[128];
    const char* description = cipher ? SSL_CIPHER_description(cipher, buf, sizeof buf) : nullptr;
    std::string line = description ? description : "<null>";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    LOG4CXX_DEBUG(sslChannelLogger(), "accepted with encryption: '" << line << "'");
    return true;
  }
  const int saved = errno;
  const int e = SSL_get_error(ssl_, r);
  if (r == 0) {
    errno = saved;
    bool wouldBlock = false;
    const std::string text = errorText(e, "SSL_accept", wouldBlock);
    LOG4CXX_INFO(sslChannelLogger(), "TLS/SSL handshake with '" << remoteURI_ << "' resulted in not accepting due to:" << text);
    return false;
  }
  LOG4CXX_DEBUG(sslChannelLogger(), "handleAccept: SSL_get_error( ssl, ret_code = " << r << ") --> " << errorName(e));
  errno = saved;
  bool wouldBlock = false;
  const std::string text = errorText(e, "SSL_accept", wouldBlock);
  if (e == SSL_ERROR_WANT_READ) {
    LOG4CXX_DEBUG(sslChannelLogger(), "SSL_accept with '" << remoteURI_ << "': ==> SSL_ERROR_WANT_READ-> r = " << r);
    handshakeEvents_ = socketio::Read;
    return true;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    LOG4CXX_DEBUG(sslChannelLogger(), "SSL_accept with '" << remoteURI_ << "': ==> SSL_ERROR_WANT_WRITE-> r = " << r);
    handshakeEvents_ = socketio::Write;
    return true;
  }
  if (wouldBlock) {
    LOG4CXX_DEBUG(sslChannelLogger(), "SSL_accept with '" << remoteURI_ << "': ==> EWOULDBLOCK -> r = " << r);
    handshakeEvents_ = socketio::Read | socketio::Write;
    return true;
  }
  LOG4CXX_WARN(sslChannelLogger(), "TLS/SSL handshake with '" << remoteURI_ << "' error:" << text);
  return false;
}

int SSLChannel::recv(int size, void* buffer) {
  if (size <= 0) return -1;
  // The TLS object is used and freed under this lock: another thread may end the channel meanwhile.
  std::lock_guard<std::mutex> guard(sslLock_);
  if (ssl_ == nullptr) return -1;
  char* out = static_cast<char*>(buffer);
  int done = 0;
  auto result = [this](int bytes) {
    if (bytes > 0) taken_ += static_cast<uint64_t>(bytes);
    return bytes > 0 ? bytes : -1;
  };
  do {
    ERR_clear_error();
    const int n = SSL_read(ssl_, out + done, size - done);
    const int saved = errno;
    const int e = SSL_get_error(ssl_, n);
    LOG4CXX_TRACE(sslChannelLogger(), "SSL_read( ssl, buf = " << static_cast<void*>(out + done) << ", num = " << (size - done)
                                                    << ") --> " << n);
    LOG4CXX_TRACE(sslChannelLogger(), "SSL_get_error( ssl, ret_code = " << n << ") --> " << errorName(e));
    if (e == SSL_ERROR_NONE) {
      done += n;
    } else if (e == SSL_ERROR_WANT_READ) {
      LOG4CXX_TRACE(sslChannelLogger(), "recv: ==> SSL_ERROR_WANT_READ-> r = " << n);
      break;
    } else {
      if (e == SSL_ERROR_WANT_WRITE) LOG4CXX_WARN(sslChannelLogger(), "recv: ==> SSL_ERROR_WANT_WRITE-> r = " << n);
      errno = saved;
      bool wouldBlock = false;
      const std::string text = errorText(e, "SSL_read", wouldBlock);
      if (wouldBlock) {
        if (done == 0)
          LOG4CXX_WARN(sslChannelLogger(), "recv: unable to read from ssl socket, EWOULDBLOCK, while NO bytes read through SSL");
        else
          LOG4CXX_DEBUG(sslChannelLogger(), "recv: unable to read from ssl socket, EWOULDBLOCK, returning " << done
                                                                                                << " bytes read");
        return result(done);
      }
      LOG4CXX_ERROR(sslChannelLogger(), "recv: unable to read from ssl socket: " << text);
      // Bytes already taken out of the TLS object are delivered; the failure shows again at the next read.
      return result(done);
    }
  } while (done < size && SSL_pending(ssl_) > 0);
  // Nothing decrypted yet (a record still on its way) is "nothing now", never the end of the stream.
  return result(done);
}

int SSLChannel::send(int size, const void* data) {
  if (size < 0) return -1;
  // A user thread sends while the reactor may end the channel (a peer's close) and free the TLS object:
  // both happen under this lock, which also keeps one thread at a time inside the object.
  std::lock_guard<std::mutex> guard(sslLock_);
  if (ssl_ == nullptr) return -1;
  if (size == 0) return 0;
  ERR_clear_error();
  const int n = SSL_write(ssl_, data, size);
  const int saved = errno;
  const int e = SSL_get_error(ssl_, n);
  LOG4CXX_TRACE(sslChannelLogger(), "SSL_write( ssl, buf = " << data << ", num = " << size << ") --> " << n);
  LOG4CXX_TRACE(sslChannelLogger(), "SSL_get_error( ssl, ret_code = " << n << ") --> " << errorName(e));
  switch (e) {
    case SSL_ERROR_NONE:
      return n;
    case SSL_ERROR_WANT_WRITE:
      LOG4CXX_TRACE(sslChannelLogger(), "send: ==> SSL_ERROR_WANT_WRITE-> r = " << n);
      return 0;
    case SSL_ERROR_WANT_READ:
      LOG4CXX_WARN(sslChannelLogger(), "send: ==> SSL_ERROR_WANT_READ-> r = " << n);
      return 0;
    default: {
      errno = saved;
      bool wouldBlock = false;
      const std::string text = errorText(e, "SSL_write", wouldBlock);
      if (wouldBlock) {
        LOG4CXX_WARN(sslChannelLogger(), "send: unable to send through ssl socket, EWOULDBLOCK, while NO bytes sent through SSL");
        return 0;
      }
      LOG4CXX_ERROR(sslChannelLogger(), "send: unable to send through ssl socket: " << text);
      sendFailed_ = true;
      return -1;
    }
  }
}

}  // namespace ssl
