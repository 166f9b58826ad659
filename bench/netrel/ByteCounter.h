#pragma once

// Bytes that have arrived, counted by one thread and awaited by another. The waiting thread is woken once,
// when its count is reached: woken at every read, it would take a core from the transfer it measures
// (tens of thousands of context switches per round), a cost the raw anchors, busy sending, never pay.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace netbench {

class ByteCounter {
public:
  void add(size_t n) {
    bool reached;
    {
      std::lock_guard<std::mutex> g(m_);
      received_ += n;
      reached = received_ >= wanted_;
    }
    if (reached) cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    received_ = 0;
    wanted_ = SIZE_MAX;
  }
  // False when `bytes` have not arrived within 60 s.
  bool waitFor(size_t bytes) {
    std::unique_lock<std::mutex> g(m_);
    wanted_ = bytes;
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return received_ >= bytes; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t received_ = 0;
  size_t wanted_ = SIZE_MAX;
};

}  // namespace netbench
