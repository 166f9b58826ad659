#include "net/SocketOptions.h"

namespace net {

SocketOptions& SocketOptions::operator=(const SocketOptions& o) {
  linger = o.linger;
  keepAlive = o.keepAlive;
  receiveBufferSize = o.receiveBufferSize;
  sendBufferSize = o.sendBufferSize;
  tcpNoDelay = o.tcpNoDelay;
  reuseAddress = o.reuseAddress;
  ipv6Only = o.ipv6Only;
  backlog = o.backlog;
  return *this;
}

// Moving leaves the source as it was: the record is plain settings.
SocketOptions& SocketOptions::operator=(SocketOptions&& o) noexcept { return *this = static_cast<const SocketOptions&>(o); }

}  // namespace net
