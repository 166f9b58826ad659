/*
 * Sends state datagrams to a unix socket address that open checks and stores and send rebuilds for
 * each message.
 */
#include "Notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace svcrun {

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool Notifier::open(const std::string& address) {
  sockaddr_un sa{};
  // The length must stay below sun_path's size, which leaves a terminating zero and keeps the copy
  // in send within bounds.
  if (address.size() < 2 || address.size() >= sizeof sa.sun_path || (address[0] != '/' && address[0] != '@')) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The earlier socket goes only once the new one exists, so a failed open leaves the notifier as
  // it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  address_ = address;
  return true;
}

bool Notifier::send(const std::string& message) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address_.data(), address_.size());
  if (address_[0] == '@') sa.sun_path[0] = '\0';
  // An abstract name is delimited by this length, not by a zero: "@abc" counts 4 bytes, the first
  // turned into zero.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  // A datagram is taken whole or not at all; a full queue of the manager is worth one more try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (n == static_cast<ssize_t>(message.size())) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    ::usleep(10000);
  }
  return false;
}

}  // namespace svcrun
