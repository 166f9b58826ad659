#pragma once

#include <atomic>
#include <cstdint>

#include "common/Export.h"
#include "common/Time.h"

namespace Common {

// A flag that one thread sleeps on until another raises it. The sleeper waits on the flag's own word, not
// on a condition bound to a lock: a woken condition waiter gets its lock back marked as contended, so the
// release that follows costs one more system call, on the path of every hand-off that woke it. Here a
// hand-off costs the raiser one wake-up call when, and only when, the owner sleeps.
//
// Thread: `raise` from any thread; `wait`, `waitUntil` and `reset` from the flag's one owner. A raise that
// comes while the owner is not waiting is kept until the owner resets the flag.
class COMMON_API WakeFlag {
public:
  WakeFlag() = default;
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  bool raised() const { return word_.load(std::memory_order_acquire) == kRaised; }
  // Wakes the owner if it sleeps. Everything written before the raise is seen by the owner after its wait.
  void raise();
  // Lowers the flag for the next wait.
  void reset() { word_.store(kLowered, std::memory_order_relaxed); }
  // Sleeps until raised.
  void wait();
  // Sleeps until raised or until `deadline` (a Time::Now() value) has passed; whether it was raised.
  bool waitUntil(const Time& deadline);

private:
  static constexpr uint32_t kLowered = 0;
  static constexpr uint32_t kRaised = 1;
  // Lowered, and the owner sleeps or is about to: a raise must wake it.
  static constexpr uint32_t kSleeping = 2;

  // Sleeps while the word says kSleeping, at most `micros` (negative: no bound); false when raised.
  bool sleepUnlessRaised(int64_t micros);

  std::atomic<uint32_t> word_{kLowered};
};

}  // namespace Common
