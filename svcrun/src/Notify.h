#pragma once

#include <string>

namespace svcrun {

// The service manager's notification socket ($NOTIFY_SOCKET): a unix datagram socket named by a path, or by
// an abstract name when the text starts with "@". Each state is one datagram of "KEY=value" lines.
class Notifier {
public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Opens a socket for `address`; false with errno set when the address is unusable (empty, too long) or
  // no socket can be made.
  bool open(const std::string& address);
  // Sends one datagram; false with errno set when it was not taken.
  bool send(const std::string& message);

private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace svcrun
