#pragma once
// Test support for the WebSocket tests: the python peer (ws_peer.py) over plain TCP or TLS, a reactor, and
// a handler that records what it is told. Used by tests only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SelectReactor.h"
#include "testing/TlsTestSupport.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace wstest {

// Records the bytes, ends and failures a channel reports; every wait is bounded.
class RecordingHandler : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    char buf[65536];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      data_.append(buf, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ++closes_;
    changed_.notify_all();
  }
  void onError() override {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ++errors_;
    changed_.notify_all();
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    return changed_.wait_for(guard, limit, done);
  }
  bool waitForBytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitFor([&] { return data_.size() >= n; }, limit);
  }
  std::string data() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return data_;
  }
  int closes() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return closes_;
  }
  int errors() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return errors_;
  }

private:
  std::recursive_mutex lock_;  // recursive: wait predicates use the accessors
  std::condition_variable_any changed_;
  std::string data_;
  int closes_ = 0;
  int errors_ = 0;
};

// ws_peer.py on 127.0.0.1: "LIB" (python3-websockets) and "RAW" (our own framing) servers; TLS with the
// named certificate of the test CA when `certificate` is not empty.
class PythonPeer {
public:
  explicit PythonPeer(const std::string& certificate = "") : peer_(arguments(certificate)) {
    if (!peer_.waitFor("RAW ", std::chrono::seconds(20)) || !peer_.waitFor("\n", std::chrono::seconds(2)))
      throw std::runtime_error("the python WebSocket peer did not start: " + peer_.output());
    libPort_ = portAfter("LIB ");
    rawPort_ = portAfter("RAW ");
  }
  int libPort() const { return libPort_; }
  int rawPort() const { return rawPort_; }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return peer_.waitFor(text, limit);
  }
  const std::string& output() const { return peer_.output(); }
  // Waits until `text` occurs at least `n` times in the output.
  bool waitForCount(const std::string& text, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t found = 0;
      for (size_t at = output().find(text); at != std::string::npos; at = output().find(text, at + text.size())) ++found;
      if (found >= n) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      peer_.waitFor("\x01(reads what has come)", std::chrono::milliseconds(50));
    }
  }
  // A command line on the peer's standard input.
  void tell(const std::string& line) { peer_.write(line + "\n"); }

private:
  static std::vector<std::string> arguments(const std::string& certificate) {
    std::vector<std::string> argv{"/usr/bin/python3", kyrtest::sourceDir() + "/netrel/testing/ws_peer.py"};
    if (!certificate.empty()) {
      argv.push_back("--cert");
      argv.push_back(tlstest::Pki::get().file(certificate + ".pem"));
      argv.push_back("--key");
      argv.push_back(tlstest::Pki::get().file(certificate + ".key"));
    }
    return argv;
  }
  int portAfter(const std::string& tag) {
    const std::string& out = peer_.output();
    const size_t at = out.find(tag);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + tag.size());
  }

  tlstest::Peer peer_;
  int libPort_ = -1;
  int rawPort_ = -1;
};

// A budget shared with others (the test takes from it as they would); records the most it ever held.
class CountingBudget : public net::IByteBudget {
public:
  explicit CountingBudget(size_t limit) : limit_(limit) {}
  bool tryTake(size_t bytes) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (held_ + bytes > limit_) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void giveBack(size_t bytes) override {
    std::lock_guard<std::mutex> guard(lock_);
    held_ -= bytes;
  }
  size_t held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }
  size_t peak() {
    std::lock_guard<std::mutex> guard(lock_);
    return peak_;
  }

private:
  std::mutex lock_;
  const size_t limit_;
  size_t held_ = 0;
  size_t peak_ = 0;
};

// A running reactor, stopped by the destructor.
class RunningReactor {
public:
  RunningReactor() : reactor_(new socketio::SelectReactor(1000, 300000, 50)) { reactor_->startProcessing(); }
  ~RunningReactor() { reactor_->stopProcessing(); }
  socketio::SelectReactor* get() const { return reactor_.get(); }

private:
  Common::SmartPtr<socketio::SelectReactor> reactor_;
};

// Sends all of `data` as messages of at most `chunk` bytes, retrying while the ring is full; false when a
// send fails or the deadline passes.
inline bool sendAll(net::IChannel* channel, const std::string& data, int chunk = 65536,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t at = 0;
  while (at < data.size()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const size_t left = data.size() - at;
    const int want = left < static_cast<size_t>(chunk) ? static_cast<int>(left) : chunk;
    const int n = channel->getWriteDataStream()->send(want, data.data() + at);
    if (n < 0) return false;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace wstest
