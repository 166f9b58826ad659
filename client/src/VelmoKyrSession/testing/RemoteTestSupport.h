#pragma once

// What the remote interfaces' tests share: the in-memory span recorder installed once per test program,
// cores that speak one encoding, and a relay between a client and a server core on 127.0.0.1 that keeps
// the bytes going each way, so that a test reads the wire as it was sent.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "tellum/testing/SpanRecorder.h"
#include "testing/TcpEcho.h"

namespace remotetest {

// Tracers are taken once per program, on the first traced call: the recorder goes in before it.
inline void recordSpans() {
  static const bool installed = (tellum::testing::installSpanRecorder(), true);
  (void)installed;
}

// A core speaking `encoding` ("binary", "json", "rapidjson"): a client offers the encodings it has and the
// server takes the first it knows.
inline Common::SmartPtr<DORVI::ICore> makeCore(const std::string& encoding, int timeoutMs = 5000) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setBinaryAllowed(encoding == "binary" || encoding == "any");
  config->setJSONAllowed(encoding != "rapidjson");
  config->setInvocationTimeout(timeoutMs);
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

// Relays one connection at a time from its own port to `targetPort`, keeping what passes each way.
class Relay {
public:
  static constexpr size_t kMaxKept = 16 << 20;

  explicit Relay(int targetPort) : target_(targetPort) {
    listener_ = kyrtest::loopbackListener(port_, 4);
    if (listener_ < 0) throw std::runtime_error("no loopback port");
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::string sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return toServer_;
  }
  std::string answered() {
    std::lock_guard<std::mutex> hold(lock_);
    return toClient_;
  }

private:
  void run() {
    int client = -1, server = -1;
    while (!stopping_) {
      pollfd fds[3] = {{listener_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 3, 50) <= 0) continue;
      if ((fds[0].revents & POLLIN) && client < 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
        continue;
      }
      if (!pass(fds[1].revents, client, server, toServer_) || !pass(fds[2].revents, server, client, toClient_)) {
        ::close(client);
        ::close(server);
        client = server = -1;
      }
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  bool pass(short events, int from, int to, std::string& kept) {
    if (!(events & (POLLIN | POLLHUP | POLLERR))) return true;
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (kept.size() < kMaxKept) kept.append(buffer, static_cast<size_t>(n));
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::send(to, buffer + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  int target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string toServer_;
  std::string toClient_;
};

}  // namespace remotetest
