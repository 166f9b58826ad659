/*
 * Moves bytes between a plain TCP socket and the WebSocket engine run by the base class. Incoming
 * bytes go from recv into receiveBuffer_ and on to feedEngine, while outgoing bytes are drained
 * from a ring buffer by socket_send. A socket that would block counts as a normal pause in both
 * directions, and other errors end the stream on reading or give -1 on writing.
 */
#include "WebSocketChannel.h"

#include <sys/socket.h>

#include <cerrno>
#include <sstream>

#include "common/SystemError.h"

namespace websocket {
namespace {

log4cxx::LoggerPtr webSocketChannelLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WebSocketChannel");
  return l;
}

// After a failed send: the bytes sent so far when the socket would block, else -1.
int handleSocketSendError(int sent) {
  // Saved first, because the logging below may itself change errno.
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    LOG4CXX_TRACE(webSocketChannelLogger(), "socket_send: ==> WOULDBLOCK ");
    return sent;
  }
  LOG4CXX_ERROR(webSocketChannelLogger(), "socket_send: failed with error code '" << error << "' : " << Common::errnoText(error));
  return -1;
}

// Drains the ring into the socket straight from its storage: at most two sends when the bytes wrap.
int socket_send(socketio::socket_t hSocket, tools::ringbuf& buffer) {
  LOG4CXX_TRACE(webSocketChannelLogger(), "socket_send( hSocket, buffer = " << printed(buffer) << ")");
  int sent = 0;
  while (buffer.readAvailable() > 0) {
    const char* span = buffer.readPointer();
    const int64_t length = buffer.readSpan();
    LOG4CXX_TRACE(webSocketChannelLogger(), "send( hSocket, data=" << static_cast<const void*>(span) << ", size=" << length
                                                   << " ) [buffer=" << printed(buffer) << "]");
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the process by default.
    const ssize_t r = ::send(socketio::toFd(hSocket), span, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (r < 0) return handleSocketSendError(sent);
    if (r == 0) return sent;
    // Only what the kernel took leaves the ring: if send takes 500 of a 600-byte span, the next
    // round starts at the remaining 100.
    buffer.consume(r);
    sent += static_cast<int>(r);
  }
  return sent;
}

}  // namespace

WebSocketChannel::WebSocketChannel(socketio::socket_t socket, const socketio::socket_options& options,
                                   std::chrono::milliseconds openTimeLimit)
    : WebSocketClientChannel(socket, options, "WebSocketChannel", "ws", false, openTimeLimit) {}

bool WebSocketChannel::readDataFromSocketToWebSocket() {
  // Loaded once, so that recv and the trace name the same descriptor.
  const socketio::socket_t s = socket_.load();
  const ssize_t n = ::recv(socketio::toFd(s), receiveBuffer_.data(), receiveBuffer_.size(), 0);
  // Taken before the trace can overwrite it; it has meaning only when n is negative.
  const int error = errno;
  LOG4CXX_TRACE(logger_, "readDataFromSocketToWebSocket[" << getDescription() << "]: recv( socket = "
                                                          << socketio::toFd(s) << ", buf = "
                                                          << static_cast<const void*>(receiveBuffer_.data())
                                                          << ", len = " << receiveBuffer_.size()
                                                          << ", flags = 0 ) -> " << n << " bytes");
  if (n > 0) {
    const bool keep = feedEngine(receiveBuffer_.data(), static_cast<size_t>(n));
    receiveBuffer_.used(static_cast<size_t>(n));
    return keep;
  }
  // Zero means that the peer has ended its sending side in order, so this is not passed on as an
  // error.
  if (n == 0) return endStream(false);
  // A read event that finds nothing after all is no failure.
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
  return endStream(true);
}

int WebSocketChannel::drainOutput(tools::ringbuf& buffer) { return socket_send(socket_.load(), buffer); }

void WebSocketChannel::closeConnection() { socketio::closeSocket(socket_); }

}  // namespace websocket
