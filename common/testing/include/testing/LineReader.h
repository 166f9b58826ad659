#pragma once

// Reads what a child process prints, line by line, each read within a bound. Test-only.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kyrtest {

class LineReader {
public:
  // Reads `fd`, which stays the caller's to close.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; "" once `limit` has passed or the output has ended.
  std::string line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || buffer_.size() > kLongestLine) return std::string();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

private:
  static constexpr size_t kLongestLine = 16 << 20;
  int fd_;
  std::string buffer_;
};

}  // namespace kyrtest
