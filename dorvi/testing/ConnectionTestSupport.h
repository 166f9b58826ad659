#pragma once

// Helpers for the tests of handshakes and connections: the real network module on 127.0.0.1, a python3
// peer process, and a connection that records what reaches it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "BaseConnection.h"
#include "IConnectionFactory.h"
#include "NetModuleLoader.h"
#include "common/RefCnt.h"
#include "net/IChannelFactory.h"
#include "net/IModule.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

extern char** environ;

namespace conntest {

inline std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

inline std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The network module with one started reactor and one channel factory. A long `pollTimeoutMs` shows any
// step that waits for the reactor's poll time-out instead of waking it.
struct NetRig {
  DORVI::NetModuleLoader loader;
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<net::IReactor> reactor;

  explicit NetRig(int pollTimeoutMs = 20) {
    net::IModule* module = loader.get();
    factory = module->createChannelFactory(net::SocketOptions());
    reactor = module->createReactor(5000, 300000, pollTimeoutMs);
    reactor->startProcessing();
  }
  ~NetRig() {
    reactor->stopProcessing();
    reactor.reset();
    factory.reset();
  }
};

// A python3 process running handshake_peer.py (or another script of this folder); killed at destruction.
// Lines are read with a time limit.
class PythonPeer {
public:
  explicit PythonPeer(const std::vector<std::string>& args, const std::string& script = "handshake_peer.py") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{"/usr/bin/python3", kyrtest::sourceDir() + "/dorvi/testing/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~PythonPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // The next line without its line feed; empty after `timeoutMs` or at the end of the output.
  std::string line(int timeoutMs = 15000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The bytes of the next "GOT <hex>" line.
  std::string got(int timeoutMs = 15000) {
    const std::string text = line(timeoutMs);
    if (text.compare(0, 4, "GOT ") != 0) return "<no GOT line: " + text + ">";
    return fromHex(text.substr(4));
  }
  int port() {
    const std::string text = line();
    return text.compare(0, 5, "PORT ") == 0 ? std::stoi(text.substr(5)) : 0;
  }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// Stands in for a connection: records the bytes and the end of its channel.
class RecordingConnection : public DORVI::BaseConnection {
public:
  RecordingConnection(net::IChannel* channel, bool passive, std::string encoding, std::string resource)
      : channel(channel), passive(passive), encoding(std::move(encoding)), resource(std::move(resource)) {}

  const char* getLocalURI() override { return ""; }
  const char* getRemoteURI() override { return ""; }
  const char* getDescription() override { return "recording"; }
  DORVI::ICore* getCore() override { return nullptr; }
  bool isConnected() override { return true; }
  void close(bool) override {}
  bool wantsToWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    if (paused) return;
    char buffer[65536];
    const int n = stream->recv(sizeof buffer, buffer);
    std::lock_guard<std::mutex> guard(mutex_);
    if (n > 0) received.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  void onWrite(net::IWriteDataStream*) override {}
  // Closes the channel and lets go of it: the channel holds this object as its handler, so a reference
  // kept here would keep both alive.
  void closeChannel() {
    Common::SmartPtr<net::IChannel> held = std::move(channel);
    if (held) held->close();
  }
  void onClose() override {
    std::lock_guard<std::mutex> guard(mutex_);
    closed = true;
    changed_.notify_all();
  }
  bool closedNow() {
    std::lock_guard<std::mutex> guard(mutex_);
    return closed;
  }
  // Waits at most `timeoutMs` until `count` bytes have arrived; the bytes so far.
  std::string await(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return received.size() >= count; });
    return received;
  }

  Common::SmartPtr<net::IChannel> channel;
  const bool passive;
  const std::string encoding;
  const std::string resource;
  std::string received;
  bool closed = false;
  // While set the channel's bytes stay unread.
  std::atomic<bool> paused{false};

private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Makes RecordingConnections and keeps them for the test.
class RecordingFactory : public DORVI::IConnectionFactory {
public:
  DORVI::BaseConnection* createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                          const char* resource) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto* connection = new RecordingConnection(channel, passive, encoding, resource != nullptr ? resource : "<null>");
    made.push_back(connection);
    return connection;
  }
  Common::SmartPtr<RecordingConnection> first() {
    std::lock_guard<std::mutex> guard(mutex);
    return made.empty() ? nullptr : made.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return made.size();
  }
  // Closes outside the lock: a close waits for the reactor, which may be making a connection here.
  void closeAll() {
    std::vector<Common::SmartPtr<RecordingConnection>> all;
    {
      std::lock_guard<std::mutex> guard(mutex);
      all = made;
    }
    for (auto& connection : all) connection->closeChannel();
  }

  std::mutex mutex;
  std::vector<Common::SmartPtr<RecordingConnection>> made;
};

using kyrtest::eventually;

}  // namespace conntest
