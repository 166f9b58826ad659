#pragma once

// A TCP echo server on 127.0.0.1 and a small blocking client for tests and benchmarks: the server sends
// back whatever each connection sends, on one thread per connection (or serves each connection with a
// function of the test's). Test-only.
//
// Bounds: at most kMaxConnections connections at once (more are closed on accept); every wait of the
// client has a deadline; the destructor ends every connection and joins every thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kyrtest {

// A socket listening on a free port of 127.0.0.1, and that port; -1 when the system refuses one.
inline int loopbackListener(uint16_t& port, int backlog = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

class TcpEcho {
public:
  static constexpr size_t kMaxConnections = 32;
  // Bytes read and sent back at a time; large, so that a throughput measurement is not bound by wake-ups.
  static constexpr size_t kChunkBytes = 256 * 1024;

  // What a connection's thread does with its socket; it returns when the connection ends or `stop` is set
  // (every wait in it bounded), and the server closes the socket after it.
  using Serve = std::function<void(int socket, const std::atomic<bool>& stop)>;

  TcpEcho() : TcpEcho(Serve()) {}
  // A server of the same bounds whose connections `serve` serves instead of the echo (a TLS echo).
  explicit TcpEcho(Serve serve) : serve_(std::move(serve)) {
    fd_ = loopbackListener(port_, 16);
    if (fd_ < 0) throw std::runtime_error("echo server cannot listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpEcho() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_) c.thread.join();
  }
  TcpEcho(const TcpEcho&) = delete;
  TcpEcho& operator=(const TcpEcho&) = delete;

  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      // Threads of ended connections are joined here, so a long run holds only the open ones.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (*it->done) {
          it->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      if (connections_.size() >= kMaxConnections) {
        ::close(c);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({std::thread([this, c, done] {
                                if (serve_) {
                                  serve_(c, stop_);
                                  ::close(c);
                                } else {
                                  echo(c);
                                }
                                *done = true;
                              }),
                              done});
    }
  }
  void echo(int c) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Not zeroed: a connection's thread touches only the pages its bytes reach. Zeroing the whole chunk
    // first made each new connection's first answer wait for dozens of fresh pages.
    std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, buffer.get(), kChunkBytes, 0);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n && !stop_;) {
        const ssize_t m = ::send(c, buffer.get() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) break;
        sent += m;
      }
    }
    ::close(c);
  }

  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

// One blocking TCP connection to 127.0.0.1:port, closed by the destructor.
class TcpClient {
public:
  explicit TcpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    if (connected_) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to `count` bytes, fewer when the peer ends the connection or the time is up.
  std::string receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<char[]> buffer(new char[TcpEcho::kChunkBytes]);
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.get(), std::min(TcpEcho::kChunkBytes, count - got.size()), 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      got.append(buffer.get(), static_cast<size_t>(n));
    }
    return got;
  }
  // Sends the bytes and returns what comes back of the same length.
  std::string roundTrip(const std::string& bytes) { return send(bytes) ? receive(bytes.size()) : std::string(); }
  // Whether the peer ended the connection (end of stream or reset) within the time.
  bool endedWithin(std::chrono::milliseconds limit) {
    receive(1, limit);
    return ended_;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace kyrtest
