/*
 * Connects to a target through the first proxy that agrees to tunnel, or directly when there is
 * none or all fail. The resolver supplies the candidates; for each one, a loop sends the
 * authenticator's request, reads the answer and lets the authenticator decide whether to go on,
 * reconnect or finish. Authentication state lasts for one candidate and survives a reconnect,
 * while each round gets a new response object. The socket handed back still holds whatever
 * followed the proxy's header block.
 */
#include "ProxySocketConnect.h"

#include <log4cxx/logger.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "InternalException.h"
#include "SocketUtils.h"
#include "StandardProxyAuthenticator.h"
#include "common/Mask.h"

namespace socketio {
namespace {

// A local static is created at the first call, so the logger does not depend on the order in which
// globals are initialized.
log4cxx::LoggerPtr proxySocketConnectLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.socketio.ProxySocketConnect");
  return l;
}

// A proxy that keeps asking for more authentication legs is given up after this many answers.
constexpr int kMaxAuthenticationRounds = 16;
// The body of a refusal is read and dropped so the next request on the connection starts clean; a larger
// one ends the connection instead.
constexpr size_t kMaxDrainedBody = 1 << 20;

// Waits until `s` is readable, at most `timeoutMs`; false on time-out.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int rc = poll(&p, 1, timeoutMs);
    // A hang-up or socket error also counts as readable; the recv() that follows reports it.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let recv report the error
  }
}

// Returns what recv() does: a byte count, 0 when the peer has closed, or -1 with errno set, where
// a time-out appears as ETIMEDOUT. The limit applies to one call, not to the whole exchange.
ssize_t receiveWithin(int fd, char* buf, size_t len, int flags, int timeoutMs) {
  if (!waitReadable(fd, timeoutMs)) {
    errno = ETIMEDOUT;
    return -1;
  }
  ssize_t n;
  do {
    n = recv(fd, buf, len, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

[[noreturn]] void receiveFailed(ssize_t result) {
  LOG4CXX_ERROR(proxySocketConnectLogger(), "Unable to receive data through proxy-socket, ret=" << result);
  throw std::runtime_error("error receiving proxy-handshake data");
}

// Owns at most one socket. Copying is disabled because two owners would close the same descriptor
// twice.
class SocketGuard {
public:
  SocketGuard() = default;
  ~SocketGuard() { close(); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  bool valid() const { return s_ != kInvalidSocket; }
  socket_t get() const { return s_; }
  void reset(socket_t s) { close(); s_ = s; }
  socket_t release() { const socket_t s = s_; s_ = kInvalidSocket; return s; }
  // Empties the guard before closing, so the destructor running after an explicit close() cannot
  // hit a descriptor number that has been reused in between.
  void close() { closeFd(toFd(release())); }

private:
  socket_t s_ = kInvalidSocket;
};

}  // namespace

// Sends one request and reads its answer into `response`, which must be new: with headers already
// complete the read loop would be skipped. Throws std::runtime_error when sending or receiving
// fails; the socket stays the caller's to close.
void NegotiateConnectThroughProxy(socket_t s, const HttpRequest& request, HttpResponse& response, int timeoutMs) {
  const int fd = toFd(s);
  const std::string wire = request.raw();
  LOG4CXX_INFO(proxySocketConnectLogger(), "Initiating/continuing proxy-connection using: " << Common::maskSecrets(wire));
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    sent = ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(wire.size())) {
    LOG4CXX_ERROR(proxySocketConnectLogger(), "Unable to send (all) data through proxy-socket, ret=" << sent);
    throw std::runtime_error("Unable to send proxy-negotiate headers");
  }

  // Peek, then take only the header block: the parser is never given a byte past its blank line, since
  // after a successful answer those bytes are the target's (a length header on it means nothing) and
  // stay in the socket for the channel that will read them.
  std::vector<char> buf(65536);
  size_t matched = 0;  // how much of the blank line's CR LF CR LF the bytes taken so far end with
  while (!response.headers_ready()) {
    const ssize_t n = receiveWithin(fd, buf.data(), buf.size(), MSG_PEEK, timeoutMs);
    if (n < 1) receiveFailed(n);
    size_t take = 0;
    while (take < static_cast<size_t>(n) && matched < 4) {
      const char c = buf[take++];
      // A mismatch on CR counts as 1, since it may start a new line end: after CR CR LF the count
      // goes 1, 1, 2. Other characters reset it to 0. The count outlives the receive loop's
      // passes, so a blank line split over two packets is still found.
      matched = c == "\r\n\r\n"[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
    }
    const size_t used = response.consume(buf.data(), take);
    // Removes from the socket what the parser took. These bytes were just peeked, so they are
    // already there and no waiting is expected.
    if (used > 0 && receiveWithin(fd, buf.data(), used, 0, timeoutMs) != static_cast<ssize_t>(used)) receiveFailed(-1);
    // The blank line has passed but the parser is not satisfied, so the answer is malformed.
    // Reading on would take bytes beyond the header block.
    if (matched == 4 && !response.headers_ready()) throw std::runtime_error("error receiving proxy-handshake data");
  }
  const int status = response.get_status_code();
  if (status < 200 || status > 299) {
    // Read a refusal's body so the next request on this connection is not mixed with it.
    const std::string length = response.get_header("Content-Length");
    size_t left = 0;
    if (!length.empty()) {
      const unsigned long long total = std::strtoull(length.c_str(), nullptr, 10);
      const size_t have = response.get_body().size();
      // A length of 300 with no body bytes parsed leaves 300 to drop. The comparison keeps the
      // unsigned subtraction from wrapping, and without a length header nothing is read.
      left = total > have ? static_cast<size_t>(total - have) : 0;
    }
    if (left > kMaxDrainedBody) throw std::runtime_error("error receiving proxy-handshake data");
    while (left > 0) {
      // Capped at the rest of the body, so the start of a later answer is not swallowed.
      const ssize_t n = receiveWithin(fd, buf.data(), std::min(left, buf.size()), 0, timeoutMs);
      if (n < 1) receiveFailed(n);
      left -= static_cast<size_t>(n);
    }
  }
  LOG4CXX_INFO(proxySocketConnectLogger(), "got response: " << response.raw());
}

// Returns a tunnelled socket that the caller owns, or throws with the socket closed.
socket_t ProxySocketConnect(const net::URI& target, const ProxyResolver::IProxy& proxy, const socket_options& options) {
  const std::string proxyText = proxy.URI();
  LOG4CXX_INFO(proxySocketConnectLogger(), "initiating connection with proxy '" << Common::maskSecrets(proxyText) << "'");
  const std::string withScheme =
      (proxyText.size() < 3 || proxyText.find("://") == std::string::npos) ? "tcp://" + proxyText : proxyText;
  const net::URI proxyURI = net::URI::FromString(withScheme);
  StandardProxyAuthenticator authenticator(proxyURI, target);

  SocketGuard socket;
  try {
    ProxyAuthenticateResult result = Continue;
    int rounds = 0;
    do {
      // Counted before connecting, so reconnects use up rounds too: 16 are carried out and the
      // 17th throws.
      if (++rounds > kMaxAuthenticationRounds) {
        throw InternalException("ProxySocketConnect: too many authentication rounds", true);
      }
      // Opens a socket in the first round and after a reconnect. Otherwise the same one is kept,
      // as schemes such as NTLM authenticate the connection itself.
      if (!socket.valid()) socket.reset(SocketConnect(proxyURI, options));
      HttpResponse response;
      NegotiateConnectThroughProxy(socket.get(), authenticator.getRequest(), response);
      result = authenticator.handleResponse(response);
      if (result == Reconnect) {
        socket.close();
        // Keeps the loop going; the closed guard makes the next round connect anew.
        result = Continue;
      }
    } while (result == Continue);
    if (result == Connected) return socket.release();
  } catch (const std::exception& e) {
    socket.close();
    LOG4CXX_ERROR(proxySocketConnectLogger(), "ProxySocketConnect: " << Common::maskSecrets(e.what()));
    // Rethrows the original object, so the caller's separate handler for InternalException still
    // applies.
    throw;
  } catch (...) {
    socket.close();
    LOG4CXX_ERROR(proxySocketConnectLogger(), "ProxySocketConnect: unknown error");
    throw;
  }
  socket.close();
  // Reached when the authenticator ends with a result other than Connected.
  throw InternalException("ProxySocketConnect: unable to initialize connection to proxy", true);
}

socket_t SocketConnectAttemptProxy(const net::URI& target, ProxyResolver::IResolver* resolver, const socket_options& options) {
  net::URI lookup = target;
  if (lookup.getScheme() == "ws") lookup.setScheme("http");
  if (lookup.getScheme() == "wss") lookup.setScheme("https");
  LOG4CXX_INFO(proxySocketConnectLogger(), "Resolving proxy information for '" << Common::maskSecrets(target.ToString()) << "' using '"
                                                             << Common::maskSecrets(lookup.ToString()) << "'");
  // Held for the whole loop, because proxy(i) returns references into it. The call is outside the
  // try block, so unreadable settings fail the connect instead of leading to a direct one.
  std::unique_ptr<ProxyResolver::IResult> proxies(resolver->resolve(lookup.ToString().c_str()));
  LOG4CXX_INFO(proxySocketConnectLogger(), "Found " << proxies->proxyCount() << " proxies available for connecting to '"
                                  << Common::maskSecrets(lookup.ToString()) << "'");
  for (uint64_t i = 0; i < proxies->proxyCount(); ++i) {
    try {
      // The first success ends the search; a failure is logged and the next entry is tried.
      return ProxySocketConnect(target, proxies->proxy(i), options);
    } catch (const InternalException& e) {
      LOG4CXX_ERROR(proxySocketConnectLogger(), "SocketConnectAttemptProxy: InternalException caught: " << Common::maskSecrets(e.what()));
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(proxySocketConnectLogger(), "SocketConnectAttemptProxy: exception caught: " << Common::maskSecrets(e.what()));
    } catch (...) {
      LOG4CXX_ERROR(proxySocketConnectLogger(), "SocketConnectAttemptProxy: unknown exception caught");
    }
  }
  LOG4CXX_INFO(proxySocketConnectLogger(), "Connecting directly");
  // Errors of the direct attempt go to the caller, since nothing is left to try.
  return SocketConnect(target, options);
}

}  // namespace socketio
