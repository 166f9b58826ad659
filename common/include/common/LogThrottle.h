#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Common {

// Lets one kind of log line through at most `perSecond` times a second and counts the rest, so a flood of
// one event (a peer repeating a bad call) cannot fill the log. The next line let through is told how many
// were held back before it, to be written with it.
// Thread: any; admit is serialised.
class LogThrottle {
public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(uint32_t perSecond) : perSecond_(perSecond) {}

  // True when this occurrence may be written; `leftOut` is then the number held back since the last one
  // written (else it is not touched).
  bool admit(uint64_t& leftOut, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_ || now - windowStart_ >= std::chrono::seconds(1)) {
      started_ = true;
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= perSecond_) {
      ++heldBack_;
      return false;
    }
    ++inWindow_;
    leftOut = heldBack_;
    heldBack_ = 0;
    return true;
  }

private:
  const uint32_t perSecond_;
  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point windowStart_{};
  uint32_t inWindow_ = 0;
  uint64_t heldBack_ = 0;
};

}  // namespace Common
