#pragma once

#include <chrono>
#include <cstdint>

#include "SocketHandle.h"
#include "net/SocketOptions.h"

namespace socketio {

// The module's copy of the user's socket settings, applied to the sockets of every transport.
struct socket_options {
  bool linger = true;
  bool keepAlive = true;
  int32_t receiveBufferSize = 262144;
  int32_t sendBufferSize = 262144;
  bool tcpNoDelay = true;
  bool reuseAddress = true;
  bool ipv6Only = false;
  int32_t backlog = 5;
  // How long SocketConnect waits for the remote to answer, over all its addresses; the system's own
  // limit (about two minutes here) would let a dead remote hold an opener that long.
  std::chrono::milliseconds connectTimeLimit{kDefaultConnectTimeLimit};
  static constexpr std::chrono::milliseconds kDefaultConnectTimeLimit{30000};

  socket_options() = default;
  explicit socket_options(const net::SocketOptions& o);

  // SO_LINGER {1, 0} (when linger), SO_KEEPALIVE, TCP_NODELAY, SO_RCVBUF and SO_SNDBUF (when not 0), in
  // that order. Throws SocketException "setsockopt[<option>] failed ..." at the first refusal; the socket
  // stays open (the caller closes it).
  void applyToConnectedSocket(socket_t s) const;
  // SO_RCVBUF, SO_SNDBUF (when not 0), TCP_NODELAY, IPV6_V6ONLY (IPv6 sockets), SO_REUSEADDR.
  void applyToListeningSocket(socket_t s) const;
};

}  // namespace socketio
