#pragma once

#include <atomic>
#include <cstdint>

namespace socketio {

// Socket handles are unsigned 64-bit; the invalid handle has all bits set. A subscriber keeps its handle
// in an atomic so that a user's close and the reactor's own close of the same socket cannot both close
// it (on Linux the number may already belong to another connection).
using socket_t = uint64_t;
constexpr socket_t kInvalidSocket = ~socket_t{0};
using SocketHandle = std::atomic<socket_t>;

inline int toFd(socket_t s) { return s == kInvalidSocket ? -1 : static_cast<int>(s); }
inline socket_t fromFd(int fd) { return fd < 0 ? kInvalidSocket : static_cast<socket_t>(fd); }

// Takes the socket out of `handle` (leaving the invalid handle) and closes what it took; of several
// racing callers exactly one closes. Returns whether this call closed a socket.
bool closeSocket(SocketHandle& handle);
// Closes a plain descriptor (ignored when negative).
void closeFd(int fd);

// Milliseconds of the monotonic clock; never 0, which means "no activity".
uint64_t currentTick();

}  // namespace socketio
