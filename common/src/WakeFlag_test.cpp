/*
 * Checks that a raise is kept until reset, that it wakes a sleeping thread, and that two threads
 * can trade turns without losing one. The ten-second deadlines turn a lost wake-up into a failure
 * instead of a hang.
 */
#include "common/WakeFlag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

Common::Time in(int64_t micros) { return Common::Time::Now() + Common::TimeDelta::FromMicroseconds(micros); }

TEST(WakeFlag, ARaiseBeforeTheWaitIsKeptUntilReset) {
  Common::WakeFlag flag;
  flag.raise();
  EXPECT_TRUE(flag.raised());
  // The deadline is already due, but waitUntil looks at the flag before the clock.
  EXPECT_TRUE(flag.waitUntil(in(0)));
  flag.wait();  // returns at once
  flag.reset();
  EXPECT_FALSE(flag.raised());
  const auto start = Clock::now();
  EXPECT_FALSE(flag.waitUntil(in(20000)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST(WakeFlag, ARaiseFromAnotherThreadWakesTheSleeper) {
  Common::WakeFlag flag;
  int written = 0;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = 42;
    flag.raise();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(flag.waitUntil(in(10 * 1000 * 1000)));
  // waitUntil checks the flag again at its deadline and would return true even after a missed
  // wake-up; only the elapsed time tells them apart.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(written, 42);  // what the raiser wrote before raising
  raiser.join();
}

// Two threads hand a turn to and fro, each sleeping on its own flag: no hand-off is lost.
TEST(WakeFlag, HandOffsBackAndForthAreNeverLost) {
  Common::WakeFlag ping, pong;
  constexpr int kRounds = 20000;
  std::atomic<bool> stuck{false};
  std::thread other([&] {
    for (int i = 0; i < kRounds && !stuck; ++i) {
      if (!ping.waitUntil(in(10 * 1000 * 1000))) stuck = true;
      // Reset has to come before the raise: afterwards it could wipe out the other thread's next
      // raise.
      ping.reset();
      pong.raise();
    }
  });
  for (int i = 0; i < kRounds && !stuck; ++i) {
    ping.raise();
    if (!pong.waitUntil(in(10 * 1000 * 1000))) stuck = true;
    pong.reset();
  }
  // Frees the other thread if it still sleeps on ping, so join need not wait out its deadline.
  if (stuck) ping.raise();
  other.join();
  EXPECT_FALSE(stuck);
}

}  // namespace
