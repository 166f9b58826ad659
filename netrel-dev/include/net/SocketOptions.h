#pragma once

#include <cstdint>

#include "net/DevExport.h"

namespace net {

// Socket settings a user hands to the network module's channel factory; copied by value wherever it goes.
struct NETREL_DEV_API SocketOptions {
  bool linger = true;               // SO_LINGER on, 0 s: a close resets the connection
  bool keepAlive = true;            // SO_KEEPALIVE on connected and accepted sockets
  int32_t receiveBufferSize = 262144;  // SO_RCVBUF; 0 keeps the system's default
  int32_t sendBufferSize = 262144;     // SO_SNDBUF; 0 keeps the system's default
  bool tcpNoDelay = true;           // TCP_NODELAY on every socket
  bool reuseAddress = true;         // SO_REUSEADDR on listening sockets
  bool ipv6Only = false;            // IPV6_V6ONLY on listening IPv6 sockets; prefer IPv6 when connecting
  int32_t backlog = 5;              // listen queue length

  SocketOptions() = default;
  SocketOptions(const SocketOptions&) = default;
  SocketOptions& operator=(const SocketOptions& o);
  SocketOptions& operator=(SocketOptions&& o) noexcept;
};

}  // namespace net
