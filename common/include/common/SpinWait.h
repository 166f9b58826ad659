#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/Export.h"

namespace Common {

// A bounded busy wait for an event that another thread, or another process, brings within microseconds:
// the answer to a call, the next call of a caller that calls in a loop. Sleeping for it costs a wake-up
// on the far side (on a virtual machine an idle processor's wake-up alone costs more than a loopback round
// trip), spinning costs the processor: so the spin is short and is skipped where it cannot pay off. It does
// not yield the processor while it spins: next to a busy thread of another program, a yield hands that
// thread a whole time slice (milliseconds) before the spinner runs again. A spin that runs out makes the
// next waits (between kMinSkips and kMaxSkips of them, drawn anew each time) sleep at once: on a loaded
// machine the event comes later than any short spin, and a processor that is never idle wakes a sleeper
// quickly anyway. The count varies because spinners on both sides of a round trip pay off only together:
// with one fixed count, two that missed on different calls would skip in turns for good.
//
// Thread: any.
class COMMON_API SpinWait {
public:
  // At most `maxSpinners` threads spin on this object at once; the others go to sleep at once.
  explicit SpinWait(size_t maxSpinners = 1) : maxSpinners_(maxSpinners) {}
  SpinWait(const SpinWait&) = delete;
  SpinWait& operator=(const SpinWait&) = delete;

  // Spins until `ready()` is true or `budget` has passed, then returns `ready()`. Returns false at once
  // (without calling `ready` more than once) when the budget is zero, when `maxSpinners` threads spin
  // already, when one of the last spins ran out, or when this thread may run on one processor only: there
  // the thread it waits for needs the processor that the spinner holds.
  template <class Ready>
  bool spinUntil(Ready&& ready, std::chrono::microseconds budget) {
    if (ready()) return true;
    return spinAfterLook(ready, budget, kPausesPerLook);
  }

  // As spinUntil, but without the first look when no spin is allowed, and with the clock read after every
  // look: for a `ready` that costs a system call, which the sleep that follows makes anyway.
  template <class Ready>
  bool spinIfAllowed(Ready&& ready, std::chrono::microseconds budget) {
    return spinAfterLook(ready, budget, 1);
  }

  // As spinIfAllowed, also where this thread may run on one processor only: for a `ready` that does the
  // awaited work itself (reads the socket the event arrives on), so that no thread of this process needs
  // the processor the spinner holds.
  template <class Ready>
  bool spinDoingTheWork(Ready&& ready, std::chrono::microseconds budget) {
    return spinAfterLook(ready, budget, 1, true);
  }

  // Threads spinning now; for tests.
  size_t spinners() const { return spinners_.load(std::memory_order_relaxed); }
  // How many waits after a spin that ran out go to sleep at once: at least the first, at most the second.
  static constexpr int minSkipsAfterMiss() { return kMinSkips; }
  static constexpr int maxSkipsAfterMiss() { return kMaxSkips; }

  // Whether the calling thread may run on more than one processor (its affinity, looked up once per thread).
  static bool mayRunElsewhere();

private:
  template <class Ready>
  bool spinAfterLook(Ready& ready, std::chrono::microseconds budget, int looksPerClock,
                     bool evenOnOneProcessor = false) {
    if (budget.count() <= 0 || !(evenOnOneProcessor || mayRunElsewhere())) return false;
    if (skips_.load(std::memory_order_relaxed) > 0) {
      skips_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    if (spinners_.fetch_add(1, std::memory_order_relaxed) >= maxSpinners_) {
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    bool done = false;
    for (;;) {
      for (int i = 0; i < looksPerClock && !done; ++i) {
        pause();
        done = ready();
      }
      if (done || std::chrono::steady_clock::now() >= deadline) break;
    }
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    if (!done) done = ready();
    if (!done) skips_.store(skipsAfterMiss(), std::memory_order_relaxed);
    return done;
  }

  static constexpr int kPausesPerLook = 64;
  static constexpr int kMinSkips = 8;
  static constexpr int kMaxSkips = 24;
  // The low bits of the clock at a miss are as good as a random draw here, and cost no state.
  static int skipsAfterMiss() {
    const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return kMinSkips + static_cast<int>((ticks >> 4) % (kMaxSkips - kMinSkips + 1));
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  const size_t maxSpinners_;
  std::atomic<size_t> spinners_{0};
  std::atomic<int> skips_{0};
};

}  // namespace Common
