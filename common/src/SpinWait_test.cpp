#include "common/SpinWait.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

bool onSeveralProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

TEST(SpinWait, SeesAnEventOfAnotherThreadWithinItsBudget) {
  if (!onSeveralProcessors()) GTEST_SKIP() << "the test runs on one processor";
  Common::SpinWait spin;
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(2));
    flag = true;
  });
  const auto start = Clock::now();
  EXPECT_TRUE(spin.spinUntil([&] { return flag.load(); }, std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  setter.join();
}

// The budget bounds the spin; nothing to wait for, or no budget, returns at once.
TEST(SpinWait, GivesUpAtItsBudget) {
  if (!onSeveralProcessors()) GTEST_SKIP() << "the test runs on one processor";
  Common::SpinWait spin;
  int looks = 0;
  EXPECT_TRUE(spin.spinUntil([&] { return ++looks > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(looks, 1);
  looks = 0;
  EXPECT_FALSE(spin.spinUntil([&] { return ++looks > 1; }, microseconds(0)));
  EXPECT_EQ(looks, 1);
  const auto start = Clock::now();
  EXPECT_FALSE(spin.spinUntil([] { return false; }, milliseconds(5)));
  const auto spent = Clock::now() - start;
  EXPECT_GE(spent, milliseconds(5));
  EXPECT_LT(spent, std::chrono::seconds(2));
  EXPECT_EQ(spin.spinners(), 0u);

  // After a spin that ran out, the next waits sleep at once (one look each); then spinning resumes. How
  // many sleep is drawn anew with each miss, within its bounds.
  std::vector<int> skipped;
  for (int miss = 0; miss < 6; ++miss) {
    int waits = 0;
    for (;;) {
      int looked = 0;
      EXPECT_FALSE(spin.spinUntil([&] { return ++looked < 0; }, milliseconds(1)));
      if (looked > 1) break;  // it spun, and missed again
      ASSERT_LE(++waits, Common::SpinWait::maxSkipsAfterMiss());
    }
    EXPECT_GE(waits, Common::SpinWait::minSkipsAfterMiss());
    skipped.push_back(waits);
  }
  EXPECT_NE(std::count(skipped.begin(), skipped.end(), skipped.front()), static_cast<long>(skipped.size()));
}

// Past its number of spinners a thread goes to sleep at once; so does one that may run on one processor
// only, as the thread it waits for would need the processor it holds.
TEST(SpinWait, SpinsOnlyWhereItCanPayOff) {
  if (!onSeveralProcessors()) GTEST_SKIP() << "the test runs on one processor";
  Common::SpinWait spin(1);
  std::atomic<bool> release{false};
  auto spinner = std::async(std::launch::async,
                            [&] { return spin.spinUntil([&] { return release.load(); }, std::chrono::seconds(30)); });
  for (int i = 0; i < 500 && spin.spinners() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(spin.spinners(), 1u);
  auto start = Clock::now();
  EXPECT_FALSE(spin.spinUntil([] { return false; }, std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  release = true;
  ASSERT_EQ(spinner.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(spinner.get());

  auto pinned = std::async(std::launch::async, [&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return false;
    const auto begin = Clock::now();
    const bool spun = spin.spinUntil([] { return false; }, std::chrono::seconds(30));
    // A spin whose looks do the awaited work themselves needs no other thread, so it runs here too.
    int looks = 0;
    const bool worked = spin.spinDoingTheWork([&] { return ++looks > 3; }, std::chrono::seconds(30));
    return !spun && worked && looks == 4 && !Common::SpinWait::mayRunElsewhere() &&
           Clock::now() - begin < std::chrono::seconds(5);
  });
  ASSERT_EQ(pinned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pinned.get());
}

// For a look that costs a system call: none at all where no spin is allowed, and the budget still bounds
// the spin when each look is slow.
TEST(SpinWait, SpinIfAllowedLooksOnlyWhileItSpins) {
  if (!onSeveralProcessors()) GTEST_SKIP() << "the test runs on one processor";
  Common::SpinWait spin;
  int looks = 0;
  EXPECT_FALSE(spin.spinIfAllowed([&] { return ++looks > 0; }, microseconds(0)));
  EXPECT_EQ(looks, 0);
  EXPECT_TRUE(spin.spinIfAllowed([&] { return ++looks > 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(looks, 3);
  const auto start = Clock::now();
  EXPECT_FALSE(spin.spinIfAllowed(
      [] {
        std::this_thread::sleep_for(microseconds(200));
        return false;
      },
      milliseconds(5)));
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  looks = 0;
  EXPECT_FALSE(spin.spinIfAllowed([&] { return ++looks > 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(looks, 0);  // skipped after the miss
}

}  // namespace
