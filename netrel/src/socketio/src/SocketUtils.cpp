/*
 * Turns URIs into connected or listening sockets, and sockets back into URIs. SocketConnect and
 * SocketListen resolve the URI, choose among its addresses by family, open a descriptor and apply
 * the options before they connect or bind. A guard owns the descriptor from then until the final
 * release, so a throwing option or a failed call closes it. Failures to connect or listen leave as
 * exceptions, whereas SocketAccept logs them and returns the invalid handle.
 */
#include "SocketUtils.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "InternalException.h"
#include "SocketException.h"
#include "common/Mask.h"

namespace socketio {
namespace {

log4cxx::LoggerPtr socketUtilsLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.socketio.SocketUtils");
  return l;
}

std::string uriText(const net::URI& uri) { return Common::maskSecrets(uri.ToString()); }

// Closes the socket unless released: every failure path leaves nothing open.
class FdGuard {
public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { closeFd(fd_); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  // Hands ownership to the caller: the destructor then passes -1 to closeFd, which ignores it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// Connects `fd` to `a` before `deadline`; the socket is left in blocking mode, as callers expect.
bool connectWithin(int fd, const addrinfo* a, std::chrono::steady_clock::time_point deadline) {
  // The flags as found are put back at the end; without O_NONBLOCK the connect could block past
  // the deadline.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc;
  do {
    rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return false;
    for (;;) {
      // The time left is computed anew in each round, so a signal that interrupts poll does not
      // extend the wait: with a 5000 ms limit and a signal after 2000 ms, the next poll gets 3000
      // ms. Less than one millisecond left truncates to 0 and counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return false;
    }
    // Poll only tells that the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    // A connection made and reset at once counts as made, as a blocking connect reports it: the reset
    // shows as the end of the stream to whoever reads first.
    if (error != 0 && error != ECONNRESET && error != EPIPE) return false;
  }
  return fcntl(fd, F_SETFL, flags) == 0;
}

int openSocket(const addrinfo* a) {
  return ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
}

// The query is getsockname or getpeername, which share a signature. When it fails, errno is
// dropped and the caller gets a URI with just the scheme.
net::URI addressURI(int (*query)(int, sockaddr*, socklen_t*), socket_t s, bool numeric, const char* scheme) {
  alignas(sockaddr_storage) unsigned char buffer[128] = {};
  socklen_t length = sizeof(buffer);
  if (query(toFd(s), reinterpret_cast<sockaddr*>(buffer), &length) != 0) {
    net::URI uri;
    uri.setScheme(scheme);
    return uri;
  }
  return net::URI::FromSockAddr(reinterpret_cast<sockaddr*>(buffer), length, numeric, scheme);
}

}  // namespace

socket_t SocketConnect(const net::URI& target, const socket_options& options) {
  net::URI::SocketAddress resolved;
  target.ToSockAddress(resolved, true);
  // The vectors hold pointers into the address list of `resolved`, so they must not outlive it.
  // Addresses of other families are left out.
  std::vector<const addrinfo*> v4;
  std::vector<const addrinfo*> v6;
  for (const addrinfo* a = resolved.addresses; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) v4.push_back(a);
    if (a->ai_family == AF_INET6) v6.push_back(a);
  }
  std::vector<const addrinfo*> order = options.ipv6Only ? v6 : v4;
  const std::vector<const addrinfo*>& second = options.ipv6Only ? v4 : v6;
  order.insert(order.end(), second.begin(), second.end());
  // One deadline covers the whole loop: an address that uses up the limit leaves no time for those
  // after it.
  const auto deadline = std::chrono::steady_clock::now() + options.connectTimeLimit;

  for (const addrinfo* a : order) {
    const int fd = openSocket(a);
    if (fd < 0) continue;
    // The guard lives for one round, so a failed attempt is closed before the next address is
    // tried.
    FdGuard guard(fd);
    // A setting that throws here ends the whole connect; the remaining addresses are not tried.
    options.applyToConnectedSocket(fromFd(fd));
    if (connectWithin(fd, a, deadline)) return fromFd(guard.release());
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG4CXX_WARN(socketUtilsLogger(), "connect to " << uriText(target) << " did not complete within "
                                           << options.connectTimeLimit.count() << " ms");
      break;
    }
  }
  throw InternalException("while connecting to " + uriText(target), true);
}

bool HasIPv6Support() {
  // The probe runs on the first call and its result is kept; C++ makes this initialization safe
  // between threads.
  static const bool supported = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    closeFd(fd);
    return fd >= 0;
  }();
  return supported;
}

socket_t SocketListen(const net::URI& uri, const socket_options& options) {
  net::URI::SocketAddress resolved;
  uri.ToSockAddress(resolved, true);
  int family = AF_INET;
  if (uri.hostIsAnyInterface())
    family = HasIPv6Support() ? AF_INET6 : AF_INET;
  else if (options.ipv6Only)
    family = AF_INET6;
  const addrinfo* chosen = resolved.addresses;
  for (const addrinfo* a = resolved.addresses; a != nullptr; a = a->ai_next) {
    if (a->ai_family == family) {
      chosen = a;
      break;
    }
  }
  if (chosen == nullptr) throw InternalException("while creating socket for " + uriText(uri), true);
  const int fd = openSocket(chosen);
  if (fd < 0) throw InternalException("while creating socket for " + uriText(uri), true);
  FdGuard guard(fd);
  options.applyToListeningSocket(fromFd(fd));
  if (::bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0)
    throw InternalException("while binding to " + uriText(uri), true);
  ListenOrThrow(fromFd(fd), options.backlog, uri);
  return fromFd(guard.release());
}

void ListenOrThrow(socket_t s, int32_t backlog, const net::URI& uri) {
  // A refused listen would otherwise pass for a working server that never accepts.
  if (::listen(toFd(s), backlog) != 0) throw InternalException("while listening on " + uriText(uri), true);
}

socket_t SocketAccept(socket_t listening, net::URI& remote, const socket_options& options) noexcept {
  try {
    alignas(sockaddr_storage) unsigned char buffer[128] = {};
    socklen_t length = sizeof(buffer);
    // SOCK_CLOEXEC in the same call leaves no moment in which another thread's fork and exec could
    // inherit the descriptor.
    const int fd = ::accept4(toFd(listening), reinterpret_cast<sockaddr*>(buffer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      LOG4CXX_WARN(socketUtilsLogger(), SocketException::describe("accept", errno));
      return kInvalidSocket;
    }
    FdGuard guard(fd);
    options.applyToConnectedSocket(fromFd(fd));
    // Set before the release, so that if building the URI throws, the guard still closes the
    // accepted socket.
    remote = net::URI::FromSockAddr(reinterpret_cast<sockaddr*>(buffer), length, true, "tcp");
    return fromFd(guard.release());
  } catch (const std::exception& e) {
    LOG4CXX_WARN(socketUtilsLogger(), "accept: " << e.what());
  } catch (...) {
    LOG4CXX_WARN(socketUtilsLogger(), "accept: unknown exception");
  }
  return kInvalidSocket;
}

net::URI SocketLocalURI(socket_t s, bool numeric, const char* scheme) {
  return addressURI(&::getsockname, s, numeric, scheme);
}

net::URI SocketPeerURI(socket_t s, const char* scheme) { return addressURI(&::getpeername, s, true, scheme); }

void IgnoreDefaultSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

}  // namespace socketio
