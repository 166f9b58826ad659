/*
 * Copies the user's socket settings and turns them into setsockopt calls on a given descriptor.
 * Both apply methods work through setFlag and setSize, which throw under the option label passed
 * in. The first refusal therefore leaves later options unset, while those already made stay in
 * force.
 */
#include "socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "SocketException.h"

namespace socketio {
namespace {

void setFlag(socket_t s, int level, int option, bool on, const char* name) {
  const int value = on ? 1 : 0;
  if (setsockopt(toFd(s), level, option, &value, sizeof(value)) != 0) throw SocketException(name);
}

// Size 0 makes no call and leaves the system's own buffer size; 262144 is passed on as it is.
void setSize(socket_t s, int option, int32_t size, const char* name) {
  if (size == 0) return;
  const int value = size;
  if (setsockopt(toFd(s), SOL_SOCKET, option, &value, sizeof(value)) != 0) throw SocketException(name);
}

// A failed query counts as not IPv6, so the caller skips IPV6_V6ONLY instead of throwing.
bool isIPv6(socket_t s) {
  int domain = 0;
  socklen_t length = sizeof(domain);
  return getsockopt(toFd(s), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET6;
}

}  // namespace

// connectTimeLimit is not taken from o and keeps its default of 30000 ms.
socket_options::socket_options(const net::SocketOptions& o)
    : linger(o.linger),
      keepAlive(o.keepAlive),
      receiveBufferSize(o.receiveBufferSize),
      sendBufferSize(o.sendBufferSize),
      tcpNoDelay(o.tcpNoDelay),
      reuseAddress(o.reuseAddress),
      ipv6Only(o.ipv6Only),
      backlog(o.backlog) {}

void socket_options::applyToConnectedSocket(socket_t s) const {
  if (linger) {
    // On with a timeout of 0: closing discards unsent data and resets the TCP connection.
    const ::linger value{1, 0};
    if (setsockopt(toFd(s), SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0)
      throw SocketException("setsockopt[SO_LINGER]");
  }
  setFlag(s, SOL_SOCKET, SO_KEEPALIVE, keepAlive, "setsockopt[SO_KEEPALIVE]");
  setFlag(s, IPPROTO_TCP, TCP_NODELAY, tcpNoDelay, "setsockopt[TCP_NODELAY]");
  setSize(s, SO_RCVBUF, receiveBufferSize, "setsockopt[SO_RCVBUF]");
  setSize(s, SO_SNDBUF, sendBufferSize, "setsockopt[SO_SNDBUF]");
}

void socket_options::applyToListeningSocket(socket_t s) const {
  setSize(s, SO_RCVBUF, receiveBufferSize, "setsockopt[SO_RCVBUF]");
  setSize(s, SO_SNDBUF, sendBufferSize, "setsockopt[SO_SNDBUF]");
  setFlag(s, IPPROTO_TCP, TCP_NODELAY, tcpNoDelay, "setsockopt[TCP_NODELAY]");
  // An IPv4 socket would refuse this option, and setFlag would throw.
  if (isIPv6(s)) setFlag(s, IPPROTO_IPV6, IPV6_V6ONLY, ipv6Only, "setsockopt[IPV6_V6ONLY]");
  setFlag(s, SOL_SOCKET, SO_REUSEADDR, reuseAddress, "setsockopt[SO_REUSEADDR]");
}

}  // namespace socketio
