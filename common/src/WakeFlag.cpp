#include "common/WakeFlag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace Common {

namespace {

// The word is private to this process.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

void WakeFlag::raise() {
  // The owner may return (and let the flag go) as soon as it sees the word raised; a wake-up that then
  // reaches a word no one sleeps on is harmless.
  if (word_.exchange(kRaised, std::memory_order_acq_rel) == kSleeping)
    futex(&word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

bool WakeFlag::sleepUnlessRaised(int64_t micros) {
  uint32_t seen = word_.load(std::memory_order_acquire);
  if (seen == kRaised) return false;
  if (seen == kLowered && !word_.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel))
    return seen != kRaised;  // raised meanwhile
  timespec relative{};
  if (micros >= 0) {
    relative.tv_sec = static_cast<time_t>(micros / 1000000);
    relative.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  }
  // Returns at once when the word is no longer kSleeping; spurious returns and signals only loop again.
  futex(&word_, FUTEX_WAIT_PRIVATE, kSleeping, micros >= 0 ? &relative : nullptr);
  return word_.load(std::memory_order_acquire) != kRaised;
}

void WakeFlag::wait() {
  while (sleepUnlessRaised(-1)) {
  }
}

bool WakeFlag::waitUntil(const Time& deadline) {
  for (;;) {
    if (raised()) return true;
    const int64_t left = (deadline - Time::Now()).InMicroseconds();
    if (left <= 0) return raised();
    if (!sleepUnlessRaised(left)) return true;
  }
}

}  // namespace Common
