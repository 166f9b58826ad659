#include "WebSocketSSLChannel.h"

#include <openssl/err.h>

#include <cerrno>
#include <sstream>

#include "SSLException.h"

namespace websocket {
namespace {

log4cxx::LoggerPtr webSocketSSLChannelLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WebSocketSSLChannel");
  return l;
}

// Only the trace lines of the calls into the TLS library.
log4cxx::LoggerPtr tlsTrace() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WebSocketSSLChannel.TLS");
  return l;
}

bool wouldBlock(int socketError) { return socketError == EAGAIN || socketError == EWOULDBLOCK; }

// Reads until the buffer is full or the TLS object holds no more decrypted bytes: bytes already inside
// the TLS object raise no socket event. Returns the bytes read (0 when none were available), or -1 when
// the read failed before any byte was read; bytes read before a failure are returned, and the failure is
// met again at the next read.
int ssl_recv(SSL* ssl, char* buf, int num) {
  int remaining = num;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl, buf, remaining);
    const int savedErrno = errno;
    LOG4CXX_TRACE(tlsTrace(), "SSL_read( ssl, buf = " << static_cast<void*>(buf) << ", num = " << remaining << ") --> " << r);
    const int e = SSL_get_error(ssl, r);
    LOG4CXX_TRACE(tlsTrace(), "SSL_get_error( ssl, ret_code = " << r << ") --> " << tools::SSLException::ssl_error_name(e));
    if (e == SSL_ERROR_NONE) {
      if (r < 1) return num - remaining;
      buf += r;
      remaining -= r;
      if (remaining < 1 || SSL_pending(ssl) <= 0) return num - remaining;
      continue;
    }
    if (e == SSL_ERROR_WANT_READ) {
      LOG4CXX_TRACE(webSocketSSLChannelLogger(), "ssl_recv: ==> SSL_ERROR_WANT_READ-> r = " << r);
      return num - remaining;
    }
    if (e == SSL_ERROR_WANT_WRITE)
      LOG4CXX_WARN(webSocketSSLChannelLogger(), "ssl_recv: ==> SSL_ERROR_WANT_WRITE-> r = " << r << ", falling through to default case");
    int socketError = 0;
    errno = savedErrno;
    const std::string text = tools::SSLException::ssl_error_text(e, "SSL_read", &socketError);
    const int got = num - remaining;
    if (wouldBlock(socketError)) {
      if (got == 0)
        LOG4CXX_WARN(webSocketSSLChannelLogger(), "ssl_recv: unable to read from ssl socket, EWOULDBLOCK, while NO bytes read through SSL");
      else
        LOG4CXX_DEBUG(webSocketSSLChannelLogger(), "ssl_recv: unable to read from ssl socket, EWOULDBLOCK, returning " << got << " bytes read");
      return got;
    }
    if (e == SSL_ERROR_ZERO_RETURN && got > 0) return got;
    LOG4CXX_ERROR(webSocketSSLChannelLogger(), "ssl_recv: unable to read from ssl socket: " << text);
    return got > 0 ? got : -1;
  }
}

// Drains the ring into the TLS object; a write that must be repeated keeps its position and count.
int ssl_send(SSL* ssl, tools::ringbuf& buffer, const char*& wantWritePos, uint64_t& wantWriteCount) {
  LOG4CXX_TRACE(webSocketSSLChannelLogger(), "ssl_send( ssl, buffer = " << printed(buffer) << ", wantWritePos = "
                                                     << static_cast<const void*>(wantWritePos)
                                                     << ", wantWriteCount = " << wantWriteCount << ")");
  int written = 0;
  while (buffer.readAvailable() > 0) {
    if (wantWritePos == nullptr || wantWriteCount == 0) {
      wantWritePos = buffer.readPointer();
      wantWriteCount = static_cast<uint64_t>(buffer.readSpan());
    }
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write(ssl, wantWritePos, static_cast<int>(wantWriteCount));
    const int savedErrno = errno;
    LOG4CXX_TRACE(tlsTrace(), "SSL_write( ssl, buf = " << static_cast<const void*>(wantWritePos)
                                                       << ", num = " << wantWriteCount << ") --> " << r);
    const int e = SSL_get_error(ssl, r);
    LOG4CXX_TRACE(tlsTrace(), "SSL_get_error( ssl, ret_code = " << r << ") --> " << tools::SSLException::ssl_error_name(e));
    if (e == SSL_ERROR_WANT_WRITE) {
      LOG4CXX_TRACE(webSocketSSLChannelLogger(), "ssl_send: ==> SSL_ERROR_WANT_WRITE-> r = " << r);
      return written;
    }
    if (e != SSL_ERROR_NONE) {
      if (e == SSL_ERROR_WANT_READ)
        LOG4CXX_WARN(webSocketSSLChannelLogger(), "ssl_send: ==> SSL_ERROR_WANT_READ-> r = " << r << ", falling through to default case");
      errno = savedErrno;
      LOG4CXX_ERROR(webSocketSSLChannelLogger(), "ssl_send: unable to write to ssl socket: "
                                  << tools::SSLException::ssl_error_text(e, "SSL_write", nullptr));
      return -1;
    }
    wantWritePos = nullptr;
    wantWriteCount = 0;
    buffer.consume(r);
    written += r;
  }
  return written;
}

}  // namespace

WebSocketSSLChannel::WebSocketSSLChannel(socketio::socket_t socket, SSL* tls, SSL_CTX* tlsContext,
                                         const socketio::socket_options& options,
                                         std::chrono::milliseconds openTimeLimit)
    : WebSocketClientChannel(socket, options, "WebSocketSSLChannel", "wss", true, openTimeLimit),
      tls_(tls),
      tlsContext_(tlsContext) {}

WebSocketSSLChannel::~WebSocketSSLChannel() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (tlsContext_ != nullptr) SSL_CTX_free(tlsContext_);
}

void WebSocketSSLChannel::prepareOpen() {
  std::lock_guard<std::mutex> guard(tlsLock_);
  if (tls_ != nullptr) SSL_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

bool WebSocketSSLChannel::readDataFromSocketToWebSocket() {
  int n = 0;
  {
    std::unique_lock<std::mutex> guard(tlsLock_);
    if (tls_ == nullptr) {
      guard.unlock();
      return endStream(true);
    }
    // The TLS object still reads its own copy of the socket's number: once the reactor has closed the
    // socket (idle sweep), that number may carry another connection, whose bytes a read would take.
    if (socket_.load() == socketio::kInvalidSocket) {
      guard.unlock();
      LOG4CXX_ERROR(logger_, "read event failed: the socket was closed");
      return endStream(true);
    }
    char probe;
    ERR_clear_error();
    errno = 0;
    const int p = SSL_peek(tls_, &probe, 1);
    const int savedErrno = errno;
    LOG4CXX_TRACE(logger_, "readDataFromSocketToWebSocket[" << getDescription() << "]: SSL_peek( ssl = "
                                                            << static_cast<void*>(tls_) << ", buf = "
                                                            << static_cast<void*>(&probe) << ", num = 1 ) --> " << p);
    if (p < 1) {
      const int e = SSL_get_error(tls_, p);
      LOG4CXX_TRACE(logger_, "readDataFromSocketToWebSocket[" << getDescription() << "]: SSL_get_error( ssl = "
                                                              << static_cast<void*>(tls_) << ", ret_code = " << p
                                                              << ") --> " << tools::SSLException::ssl_error_name(e));
      if (e == SSL_ERROR_ZERO_RETURN) {
        guard.unlock();
        return endStream(false);
      }
      if (e != SSL_ERROR_WANT_READ) {
        int socketError = 0;
        errno = savedErrno;
        const std::string text = tools::SSLException::ssl_error_text(e, "SSL_peek", &socketError);
        if (wouldBlock(socketError)) return true;
        guard.unlock();
        LOG4CXX_ERROR(logger_, "read event failed:" << text);
        return endStream(true);
      }
    }
    n = ssl_recv(tls_, receiveBuffer_.data(), static_cast<int>(receiveBuffer_.size()));
    LOG4CXX_TRACE(logger_, "readDataFromSocketToWebSocket[" << getDescription() << "]: ssl_recv( ssl = "
                                                            << static_cast<void*>(tls_) << ", buf = "
                                                            << static_cast<void*>(receiveBuffer_.data())
                                                            << ", len = " << receiveBuffer_.size() << " ) -> " << n
                                                            << " bytes");
  }
  if (n == 0) return true;
  if (n < 0) {
    LOG4CXX_ERROR(logger_, "readDataFromSocketToWebSocket[" << getDescription() << "]: nRecv = " << n);
    // The reactor expects the handler to have heard of the end.
    return endStream(true);
  }
  const bool keep = feedEngine(receiveBuffer_.data(), static_cast<size_t>(n));
  receiveBuffer_.used(static_cast<size_t>(n));
  return keep;
}

int WebSocketSSLChannel::drainOutput(tools::ringbuf& buffer) {
  std::lock_guard<std::mutex> guard(tlsLock_);
  // A socket the reactor has closed: its number may already belong to another connection.
  if (tls_ == nullptr || socket_.load() == socketio::kInvalidSocket) return -1;
  return ssl_send(tls_, buffer, wantWritePos_, wantWriteCount_);
}

void WebSocketSSLChannel::closeConnection() {
  {
    std::lock_guard<std::mutex> writeGuard(writeLock_);
    std::lock_guard<std::mutex> guard(tlsLock_);
    if (tls_ != nullptr) {
      // The close alert only on a socket that is still ours: one the reactor closed may already carry
      // another connection under the same number. The reactor has let go of the channel by now, so the
      // socket cannot be closed under this test.
      if (socket_.load() != socketio::kInvalidSocket) SSL_shutdown(tls_);
      SSL_free(tls_);
      tls_ = nullptr;
      ERR_clear_error();
    }
    wantWritePos_ = nullptr;
    wantWriteCount_ = 0;
  }
  socketio::closeSocket(socket_);
  if (tlsContext_ != nullptr) {
    SSL_CTX_free(tlsContext_);
    tlsContext_ = nullptr;
  }
}

}  // namespace websocket
