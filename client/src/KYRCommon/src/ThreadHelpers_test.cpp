/*
 * Checks the time points, sleeps, events, mutex and thread loop against real threads and the real
 * clock. Worker threads report through atomics, and the test thread polls these with `eventually`
 * before it compares values. Short sleeps give other threads time to reach a wait; upper time
 * bounds lie well below the long timeouts, so a wait that merely ran out fails the test. Most loop
 * tests use the Loop class, whose step is a lambda and whose destructor joins the thread.
 */
#include "KYRCommon/ThreadHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/PlatformThread.h"
#include "testing/Eventually.h"

namespace {

using Common::Time;
using Common::TimeDelta;

using kyrtest::eventually;

int64_t millisecondsSince(Time start) { return (Time::Now() - start).InMilliseconds(); }

// ---- time points and sleeping

TEST(TimePoint, MillisecondsCarryIntoSecondsBothWays) {
  // The base is 100 s and 0 ns, so every negative case has to borrow from the seconds.
  const HBXThread::TimePoint base(100);
  struct Case {
    int milliseconds;
    int64_t seconds;
    int32_t nanoseconds;
  };
  // For -1500 the whole part gives 99 s and the remainder -500000000 ns; borrowing one second
  // makes it 98 s and 500000000 ns.
  const Case cases[] = {
      {0, 100, 0},      {999, 100, 999000000}, {1000, 101, 0},          {1500, 101, 500000000},
      {-1, 99, 999000000}, {-1000, 99, 0},     {-1500, 98, 500000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    const HBXThread::TimePoint moved(c.milliseconds, &base);
    EXPECT_EQ(moved.Seconds(), c.seconds);
    EXPECT_EQ(moved.Nanoseconds(), c.nanoseconds);
    EXPECT_DOUBLE_EQ(moved.TimeSince(base), c.milliseconds);
  }
  // A carry out of the nanoseconds: 100.999 s + 2 ms.
  const HBXThread::TimePoint late(999, &base);
  // 999000000 ns plus 2000000 ns is 1001000000 ns, which carries into 101 s and 1000000 ns.
  const HBXThread::TimePoint later(2, &late);
  EXPECT_EQ(later.Seconds(), 101);
  EXPECT_EQ(later.Nanoseconds(), 1000000);
  EXPECT_TRUE(late.IsLess(later));
  EXPECT_FALSE(later.IsLess(late));
  EXPECT_FALSE(late.IsLess(late));
  EXPECT_TRUE(base.IsLess(late));  // same second on no tie: the nanoseconds decide
  // The difference is signed and in milliseconds: 100.000 s less 101.001 s is -1001 ms.
  EXPECT_DOUBLE_EQ(base.TimeSince(later), -1001.0);
}

TEST(TimePoint, NowIsTheWallClock) {
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const HBXThread::TimePoint now;
  // With a null base the offset counts from now. The wide tolerance below allows for a delay
  // between the two clock readings.
  const HBXThread::TimePoint soon(250, nullptr);
  EXPECT_GE(now.Seconds(), before);
  EXPECT_LE(now.Seconds(), before + 2);
  EXPECT_GE(now.Nanoseconds(), 0);
  EXPECT_LT(now.Nanoseconds(), 1000000000);
  EXPECT_NEAR(soon.TimeSince(now), 250.0, 200.0);
}

TEST(Delay, SleepsTheSecondsAndNanosecondsOfARecord) {
  Time start = Time::Now();
  EXPECT_EQ(HBXThread::Delay(timespec{0, 30000000}), 0);
  EXPECT_GE(millisecondsSince(start), 30);
  start = Time::Now();
  // A negative duration returns at once with the same result as a real sleep.
  EXPECT_EQ(HBXThread::Delay(timespec{-1, 0}), 0);
  EXPECT_EQ(HBXThread::Delay(timespec{0, 999999}), 0);  // under a millisecond: no sleep
  EXPECT_LT(millisecondsSince(start), 20);
}

// ---- events

TEST(EventControl, ManualResetStaysSetUntilReset) {
  HBXThread::EventControl event;  // manual reset by default
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  // The deadline lies one second in the past, yet the wait succeeds because the signal is tested
  // before the time.
  EXPECT_TRUE(event.WaitUntil(Time::FromMicroseconds(Time::Now().ToMicroseconds() - 1000000)));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventControl, AutoResetReleasesOneWaitPerSet) {
  HBXThread::EventControl event(false);
  event.Set();
  EXPECT_TRUE(event.WaitUntil(Time::FromMicroseconds(Time::Now().ToMicroseconds() - 1000000)));  // a passed deadline checks once
  // The wait above used up the only Set.
  EXPECT_FALSE(event.Wait(0));

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait(2000)) ++released;
    });
  }
  // Lets the three threads queue up first. A thread that comes late still finds the signal,
  // because an unused Set is kept.
  Common::PlatformThread::Sleep(50);
  event.Set();
  ASSERT_TRUE(eventually([&] { return released.load() == 1; }));
  // Gives a second waiter, released by mistake, the time to show up in the count.
  Common::PlatformThread::Sleep(50);
  EXPECT_EQ(released.load(), 1);
  event.Set();
  ASSERT_TRUE(eventually([&] { return released.load() == 2; }));
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
}

TEST(EventControl, TimedWaitRunsOutWithoutSet) {
  HBXThread::EventControl event(false);
  const Time start = Time::Now();
  EXPECT_FALSE(event.Wait(30));
  // The bound leaves one millisecond of slack below the requested wait.
  EXPECT_GE(millisecondsSince(start), 29);
  // A negative time acts as zero and does not turn into an endless wait.
  EXPECT_FALSE(event.Wait(-5));
}

TEST(EventControl, DestroyingReleasesEveryWaiterSafely) {
  // In the auto-reset mode the first waiter to leave would normally clear the signal, so this mode
  // shows that destruction keeps it set for all four.
  for (bool manual : {true, false}) {
    auto event = std::make_unique<HBXThread::EventControl>(manual);
    std::atomic<int> entering{0};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, i] {
        // The raw pointer is read before `entering` is raised, so no thread touches the unique_ptr
        // while the test thread resets it.
        HBXThread::EventControl* e = event.get();
        ++entering;
        // Even threads wait without a limit. That Wait returns nothing, so the comma expression
        // counts its return as a release.
        const bool set = i % 2 == 0 ? (e->Wait(), true) : e->Wait(5000);
        if (set) ++released;
      });
    }
    ASSERT_TRUE(eventually([&] { return entering.load() == 4; }));
    Common::PlatformThread::Sleep(50);  // let every waiter reach its wait
    const Time start = Time::Now();
    event.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 4) << "manual " << manual;
    // Well under the 5000 ms of the timed waiters, so it was the destructor that freed them.
    EXPECT_LT(millisecondsSince(start), 2000);
  }
}

// ---- the owner re-entrant mutex

TEST(MutexControl, OwnerTakesItAgainOthersWaitForTheLastRelease) {
  HBXThread::MutexControl mutex;
  ASSERT_TRUE(mutex.GetAccess());
  // Each of these three calls raises the owner's count, even the one with no time to wait, so
  // three releases are needed.
  ASSERT_TRUE(mutex.GetAccess(0));
  ASSERT_TRUE(mutex.GetAccess(10));

  // Tries from a new thread, because the test thread would simply enter again as the owner. What
  // it gets it gives back, so later checks start from the same state.
  auto otherGets = [&](int ms) {
    bool got = false;
    std::thread t([&] {
      got = mutex.GetAccess(ms);
      if (got) mutex.ReleaseAccess();
    });
    t.join();
    return got;
  };
  const Time start = Time::Now();
  EXPECT_FALSE(otherGets(40));
  EXPECT_GE(millisecondsSince(start), 39);
  mutex.ReleaseAccess();
  mutex.ReleaseAccess();
  // Two of three releases leave the count at 1, and the mutex is still held.
  EXPECT_FALSE(otherGets(0));
  mutex.ReleaseAccess();
  EXPECT_TRUE(otherGets(0));
}

TEST(MutexControl, ReleaseByNonOwnerChangesNothingAndTimedWaitGetsItWhenFreed) {
  HBXThread::MutexControl mutex;
  ASSERT_TRUE(mutex.GetAccess());
  // The temporary thread is not the owner, so its release must leave the count alone.
  std::thread([&] { mutex.ReleaseAccess(); }).join();
  // Starts as true, so the false below can only come from the refused GetAccess.
  bool got = true;
  std::thread([&] { got = mutex.GetAccess(0); }).join();
  EXPECT_FALSE(got);

  std::atomic<bool> waiterGot{false};
  std::thread waiter([&] {
    waiterGot = mutex.GetAccess(5000);
    if (waiterGot) mutex.ReleaseAccess();
  });
  // Gives the waiter time to block, so that the release below has to wake it.
  Common::PlatformThread::Sleep(30);
  mutex.ReleaseAccess();
  waiter.join();
  EXPECT_TRUE(waiterGot.load());
}

TEST(SyncAccess, HoldsForTheScopeLeaveAndEnter) {
  HBXThread::MutexControl mutex;
  auto freeForOthers = [&] {
    bool got = false;
    std::thread([&] {
      got = mutex.GetAccess(0);
      if (got) mutex.ReleaseAccess();
    }).join();
    return got;
  };
  {
    HBXThread::SyncAccess hold(mutex);
    EXPECT_TRUE(hold.IsAcquired());
    EXPECT_FALSE(freeForOthers());
    hold.Leave();
    EXPECT_TRUE(freeForOthers());
    hold.Leave();  // a second Leave must not release twice
    // Taking it again after Leave also restores the release at the end of the scope, which the
    // last check confirms.
    hold.Enter();
    EXPECT_FALSE(freeForOthers());
  }
  EXPECT_TRUE(freeForOthers());
}

// ---- the thread loop

// A loop whose step is a test function; counts the hooks.
class Loop : public HBXThread::ThreadLoop {
public:
  explicit Loop(std::function<bool(Loop&)> step, bool init = true) : step_(std::move(step)), init_(init) {}
  // Joins the thread here, before step_ and init_ are destroyed. A test that leaves early through
  // an ASSERT therefore leaves no thread behind.
  ~Loop() override { Terminate(); }

  // Written by the loop's thread and read by the test thread, hence atomic.
  std::atomic<int> steps{0};
  std::atomic<int> cleanups{0};
  std::atomic<bool> lastWait{false};

protected:
  bool ThreadInitialize() override { return init_; }
  void ThreadCleanup() override { ++cleanups; }
  bool RepeatingThreadAction() override {
    // Counted before the step runs, so a step sees its own number, starting at 1.
    ++steps;
    return step_(*this);
  }

private:
  std::function<bool(Loop&)> step_;
  bool init_;
};

TEST(ThreadLoop, EndsByItselfAndStaysRunningUntilTerminate) {
  struct Case {
    const char* name;
    bool init;
    std::function<bool(Loop&)> step;
    int steps;
  };
  // The first case stops when the third step finds 3 < 3 false; the second throws in step 2, which
  // still counts. The refused initialisation makes no step but must still clean up.
  const Case cases[] = {
      {"step asks to stop", true, [](Loop& l) { return l.steps < 3; }, 3},
      {"step throws", true,
       [](Loop& l) -> bool {
         if (l.steps == 2) throw std::runtime_error("step failed");
         return true;
       },
       2},
      {"initialisation refused", false, [](Loop&) { return true; }, 0},
  };
  for (const Case& c : cases) {
    Loop loop(c.step, c.init);
    ASSERT_TRUE(loop.Start());
    // Cleanup is the last hook the thread runs, so the step count is final from here on.
    ASSERT_TRUE(eventually([&] { return loop.cleanups.load() == 1; })) << c.name;
    EXPECT_EQ(loop.steps.load(), c.steps) << c.name;
    // The thread's work is over, but the control block remains until Terminate joins the thread
    // and frees it.
    EXPECT_TRUE(loop.IsRunning()) << c.name;
    loop.Terminate();
    EXPECT_FALSE(loop.IsRunning()) << c.name;
    // Without a control block these calls return false and touch nothing.
    EXPECT_FALSE(loop.Suspend()) << c.name;
    EXPECT_FALSE(loop.WaitMilliseconds(0)) << c.name;
  }
}

TEST(ThreadLoop, TerminateNeverStartedAndStartTwice) {
  Loop idle([](Loop&) { return true; });
  idle.Terminate();
  EXPECT_FALSE(idle.IsRunning());
  idle.WakeUp();
  // The deadline has been reached, but a loop that never started is tested for first and gives
  // false.
  EXPECT_FALSE(idle.SleepUntil(Time::Now()));

  // The destructor at the end of the test cuts this 60 s wait short.
  Loop loop([](Loop& l) { return l.WaitMilliseconds(60000); });
  ASSERT_TRUE(loop.Start());
  EXPECT_FALSE(loop.Start());
}

TEST(ThreadLoop, TerminateEndsALongWaitWhichReportsFalse) {
  Loop loop([](Loop& l) {
    l.lastWait = l.WaitMilliseconds(60000);
    return l.lastWait.load();
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(eventually([&] { return loop.steps.load() == 1; }));
  const Time start = Time::Now();
  // Returns only after the join, so the values below need no polling. It does not matter whether
  // the step has reached its wait yet: WaitUntil tests the terminate flag first.
  loop.Terminate();
  EXPECT_LT(millisecondsSince(start), 2000);
  EXPECT_FALSE(loop.lastWait.load());
  EXPECT_EQ(loop.cleanups.load(), 1);
}

TEST(ThreadLoop, WakeUpDoesNotShortenTheWait) {
  std::atomic<int64_t> waited{0};
  Loop loop([&](Loop& l) {
    const Time start = Time::Now();
    l.lastWait = l.WaitMilliseconds(150);
    waited = millisecondsSince(start);
    return false;
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(eventually([&] { return loop.steps.load() == 1; }));
  // The five wakes are spread over about 25 ms, well inside the 150 ms wait. Each one is consumed,
  // and the wait continues to its first deadline.
  for (int i = 0; i < 5; ++i) {
    loop.WakeUp();
    Common::PlatformThread::Sleep(5);
  }
  ASSERT_TRUE(eventually([&] { return loop.cleanups.load() == 1; }));
  EXPECT_TRUE(loop.lastWait.load());
  EXPECT_GE(waited.load(), 149);
}

TEST(ThreadLoop, PassedDeadlineReturnsAtOnce) {
  // Stays -1 until the step stores a time.
  std::atomic<int64_t> waited{-1};
  Loop loop([&](Loop& l) {
    const Time start = Time::Now();
    l.lastWait = l.WaitUntil(Time::FromMicroseconds(Time::Now().ToMicroseconds() - 1000000));
    waited = millisecondsSince(start);
    return false;
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(eventually([&] { return loop.cleanups.load() == 1; }));
  // A deadline already passed counts as reached, so the result is true and not an error.
  EXPECT_TRUE(loop.lastWait.load());
  EXPECT_LT(waited.load(), 1000);
}

TEST(ThreadLoop, SuspendedLoopMakesNoStepsUntilWokenUp) {
  // Returns true each time the 2 ms pass, which keeps the loop stepping, and false once Terminate
  // interrupts the wait.
  Loop loop([](Loop& l) { return l.WaitMilliseconds(2); });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(eventually([&] { return loop.steps.load() >= 2; }));
  ASSERT_TRUE(loop.Suspend());
  Common::PlatformThread::Sleep(30);  // the step in progress ends and the loop parks
  // The loop now pauses either between two steps or inside WaitUntil, and in both places the count
  // stands still.
  const int parked = loop.steps.load();
  Common::PlatformThread::Sleep(50);
  EXPECT_EQ(loop.steps.load(), parked);
  loop.WakeUp();
  ASSERT_TRUE(eventually([&] { return loop.steps.load() >= parked + 3; }));

  // Terminate also ends a pause.
  ASSERT_TRUE(loop.Suspend());
  Common::PlatformThread::Sleep(20);
  const Time start = Time::Now();
  // Clears the suspension and sets the wake event, so the join does not hang on a paused loop.
  loop.Terminate();
  EXPECT_LT(millisecondsSince(start), 2000);
}

TEST(ThreadLoop, SleepUntilEndsOnTheWakeEventOrTheDeadline) {
  // Both start at -1, which sets a call that never returned apart from a false result.
  std::atomic<int> woken{-1};
  std::atomic<int> timedOut{-1};
  Loop loop([&](Loop& l) {
    woken = l.SleepUntil(Time::Now() + TimeDelta::FromSeconds(5)) ? 1 : 0;
    timedOut = l.SleepUntil(Time::Now() + TimeDelta::FromMilliseconds(10)) ? 1 : 0;
    return false;
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(eventually([&] { return loop.steps.load() == 1; }));
  // Lets the step reach its first sleep. A wake that came sooner would be kept and end that sleep
  // just the same.
  Common::PlatformThread::Sleep(20);
  loop.WakeUp();
  ASSERT_TRUE(eventually([&] { return loop.cleanups.load() == 1; }));
  EXPECT_EQ(woken.load(), 0);
  EXPECT_EQ(timedOut.load(), 1);
}

TEST(ThreadLoop, WaitUnderTheLoopsLockReturnsOnWakeUp) {
  std::atomic<bool> entered{false};
  Loop loop([&](Loop& l) {
    l.EnterLock();
    // Raised while the loop's lock is held; Wait gives the lock up only while it sleeps.
    entered = true;
    l.lastWait = l.Wait();
    l.LeaveLock();
    return false;
  });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  loop.WakeUp();  // takes the loop's lock, so it lands once the step waits
  ASSERT_TRUE(eventually([&] { return loop.cleanups.load() == 1; }));
  EXPECT_TRUE(loop.lastWait.load());
}

// Such loops live on the heap, since the thread deletes the object itself. The test thread follows
// them through an atomic that outlives them.
TEST(ThreadLoop, SelfDeletingLoopFreesItselfAndIgnoresTerminate) {
  struct Gone : HBXThread::ThreadLoop {
    explicit Gone(std::atomic<bool>& f) : deleted(f) {}
    ~Gone() override { deleted = true; }
    // The third step returns false and so ends the loop. The counter is a plain int because only
    // the loop's thread uses it.
    bool RepeatingThreadAction() override { return ++steps < 3; }
    std::atomic<bool>& deleted;
    int steps = 0;
  };
  std::atomic<bool> deleted{false};
  auto* loop = new Gone(deleted);
  ASSERT_TRUE(loop->Start(true));
  // The pointer may already dangle after Start, so only the flag is read.
  ASSERT_TRUE(eventually([&] { return deleted.load(); }));

  // A self-deleting loop that is still running ignores Terminate; it holds on `go` until Terminate returned.
  std::atomic<bool> deleted2{false};
  HBXThread::EventControl go;
  struct Waits : Gone {
    Waits(std::atomic<bool>& f, HBXThread::EventControl& g) : Gone(f), go(g) {}
    // The result is false whether the event came or the wait ran out, so the loop makes exactly
    // one step.
    bool RepeatingThreadAction() override { return !go.Wait(5000) && false; }
    HBXThread::EventControl& go;
  };
  auto* waiting = new Waits(deleted2, go);
  ASSERT_TRUE(waiting->Start(true));
  // The object is still alive here, because its single step is held on `go`. The call must return
  // without joining.
  waiting->Terminate();
  EXPECT_FALSE(deleted2.load());
  go.Set();
  // Also keeps `go` and `deleted2` in scope until the thread has finished with them.
  ASSERT_TRUE(eventually([&] { return deleted2.load(); }));
}

}  // namespace
