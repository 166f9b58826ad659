#pragma once
// Test support for the tunnel tests: a running reactor and store, blocking loopback clients with bounded
// waits, a small in-process server, and transports that hold or end a remote channel at a chosen moment.
// Used by tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelFactory.h"
#include "ModuleImpl.h"
#include "SelectReactor.h"
#include "TunnelStore.h"
#include "common/RefCnt.h"
#include "net/ITunnelStore.h"
#include "net/SocketOptions.h"
#include "net/URI.h"
#include "TCPTransportProtocol.h"
#include "socket_options.h"
#include "testing/Eventually.h"
#include "testing/TcpEcho.h"

namespace tunneltest {

inline int portOf(const std::string& uri) { return net::URI::FromString(uri).getPort(); }

// A blocking loopback client whose every send and receive gives up after `timeoutMs`.
inline int connectTo(int port, int timeoutMs = 10000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes (fewer when the stream ends or a receive times out).
inline std::string recvExactly(int fd, size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// Reads until the end of the stream: the bytes, and how the stream ended (0 end, else the errno of the
// failed receive, EAGAIN for a time-out).
inline std::string recvToEnd(int fd, int* how = nullptr) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      if (how != nullptr) *how = got == 0 ? 0 : errno;
      return out;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

// `n` bytes of a pattern that differs with `seed` and with every position, so a lost, doubled or
// reordered stretch shows.
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A loopback listener that runs `serve` on its own thread for every accepted connection (the socket is
// closed after it returns). The destructor stops accepting and joins every thread; serve functions must
// end on their own (bounded receives).
class Server {
public:
  explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 512);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(m_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      std::lock_guard<std::mutex> g(m_);
      threads_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }

  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> threads_;
};

// Echoes until the client ends.
inline void echo(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !sendAll(fd, std::string(buffer, static_cast<size_t>(n)))) return;
  }
}

// A loopback port that never answers a connect: its listener's queue is full and nobody accepts, so the
// kernel drops every further SYN, as a black-holed address does.
class BlackHole {
public:
  BlackHole() {
    uint16_t port = 0;
    fd_ = kyrtest::loopbackListener(port, 0);
    port_ = port;
    // Connects that fill the queue; they stay pending, never accepted.
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers_.push_back(c);
    }
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A factory whose "tcp" transport gives up a connect after `connectTimeLimit`.
inline Common::SmartPtr<net::IChannelFactory> factoryWithConnectLimit(std::chrono::milliseconds connectTimeLimit) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  socketio::socket_options options{net::SocketOptions()};
  options.connectTimeLimit = connectTimeLimit;
  factory->unregisterTransportProtocol("tcp");
  factory->registerTransportProtocol(new tcp::TCPTransportProtocol(options));
  return factory;
}

// A reactor as the client library makes it (no idle sweep) and a store on it with a new default factory
// unless one is given. The store is shut down and the reactor stopped at the end.
class Running {
public:
  explicit Running(size_t relayBufferSize = 1048576, net::IChannelFactory* factory = nullptr)
      : reactor_(net::ModuleImpl::instance().createReactor(0, 300000, 20)) {
    reactor_->startProcessing();
    store_ = static_cast<net::TunnelStore*>(
        net::ModuleImpl::instance().createTunnelStore(reactor_.get(), factory, relayBufferSize));
  }
  ~Running() {
    store_->shutdown();
    reactor_->stopProcessing();
  }
  net::TunnelStore* store() const { return store_.get(); }
  net::IReactor* reactor() const { return reactor_.get(); }
  // A tunnel on a port of its own to `remote`; its port.
  int tunnel(const std::string& remote, const char* remoteOptions = nullptr) {
    return portOf(store_->startTunnel("tcp://localhost", nullptr, remote.c_str(), remoteOptions)->getLocalURI());
  }

private:
  Common::SmartPtr<net::IReactor> reactor_;
  Common::SmartPtr<net::TunnelStore> store_;
};

// A transport "held" that opens "tcp" channels to the same host and port once the test lets it (or after
// 10 seconds), and meanwhile counts who waits.
class HeldTransport : public net::ITransportProtocol {
public:
  explicit HeldTransport(net::IChannelFactory* factory) : factory_(factory) {}
  const char* getScheme() override { return "held"; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override {
    {
      std::unique_lock<std::mutex> g(m_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(10), [this] { return released_; });
      --waiting_;
    }
    std::string target = std::string("tcp") + (std::string(uri).substr(4));
    return factory_->getTransportProtocol("tcp")->openChannel(reactor, target.c_str(), handler, options);
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*, const char*) override {
    throw std::runtime_error("no server");
  }
  void letOpen() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitForWaiters(int n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

private:
  net::IChannelFactory* factory_;  // the factory that holds this transport
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// A factory with the built-in transports and HeldTransport.
inline Common::SmartPtr<net::IChannelFactory> factoryWith(Common::SmartPtr<HeldTransport>& held) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  held = new HeldTransport(factory.get());
  factory->registerTransportProtocol(held.get());
  return factory;
}

}  // namespace tunneltest
