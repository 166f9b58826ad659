#include "common/Lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/PlatformThread.h"

namespace {

using Common::Time;
using Common::TimeDelta;

TEST(ConditionVariable, WakesOnSignal) {
  Common::Lock lock;
  Common::ConditionVariable cv(&lock);
  bool ready = false;
  std::thread t([&] {
    Common::PlatformThread::Sleep(20);
    Common::AutoLock hold(lock);
    ready = true;
    cv.Signal();
  });
  const Time deadline = Time::Now() + TimeDelta::FromSeconds(10);
  Common::AutoLock hold(lock);
  bool timedOut = false;
  while (!ready && !timedOut) timedOut = cv.WaitForTimeout(deadline);
  EXPECT_TRUE(ready);
  EXPECT_FALSE(timedOut);
  lock.Release();
  t.join();
  lock.Acquire();
}

TEST(ConditionVariable, ReturnsAtItsDeadline) {
  Common::Lock lock;
  Common::ConditionVariable cv(&lock);
  lock.Acquire();
  const Time start = Time::Now();
  const Time deadline = start + TimeDelta::FromMilliseconds(50);
  bool passed = false;
  while (!passed) passed = cv.WaitForTimeout(deadline);
  const TimeDelta waited = Time::Now() - start;
  lock.Release();
  EXPECT_GE(waited.InMilliseconds(), 50);
  EXPECT_LT(waited.InMilliseconds(), 5000);
  // A deadline in the past returns at once.
  lock.Acquire();
  EXPECT_TRUE(cv.WaitForTimeout(start));
  lock.Release();
}

TEST(ConditionVariable, BroadcastWakesAllWaiters) {
  Common::Lock lock;
  Common::ConditionVariable cv(&lock);
  int generation = 0;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      Common::AutoLock hold(lock);
      const Time deadline = Time::Now() + TimeDelta::FromSeconds(10);
      while (generation == 0 && !cv.WaitForTimeout(deadline)) {}
      ++woken;
    });
  }
  Common::PlatformThread::Sleep(20);
  {
    Common::AutoLock hold(lock);
    generation = 1;
    cv.Broadcast();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
}

TEST(TimeDelta, ConvertsToTimeVal) {
  const timeval tv = TimeDelta::FromMicroseconds(2500001).ToTimeVal();
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500001);
  EXPECT_EQ(TimeDelta::FromMilliseconds(7).InMicroseconds(), 7000);
}

}  // namespace
