#include "SocketHandle.h"

#include <time.h>
#include <unistd.h>

namespace socketio {

bool closeSocket(SocketHandle& handle) {
  const socket_t s = handle.exchange(kInvalidSocket);
  if (s == kInvalidSocket) return false;
  closeFd(toFd(s));
  return true;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);  // Linux releases the descriptor even when close reports EINTR.
}

uint64_t currentTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u + 1u;
}

}  // namespace socketio
