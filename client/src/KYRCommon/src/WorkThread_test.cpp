/*
 * Runs the scheduled-task worker on its own thread, mostly with a 5 ms tick, and checks which
 * tasks run and that a throwing or list-changing task does not stop it. The worker holds plain
 * pointers to tasks that go out of scope before it does, so a test removes them or terminates the
 * worker before it ends.
 */
#include "KYRCommon/WorkThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <thread>

#include "DORVI/Exception.h"
#include "common/PlatformThread.h"
#include "testing/Eventually.h"

namespace {

using Common::Time;
using Common::TimeDelta;

constexpr int kShortTick = 5;

using kyrtest::eventually;

class Task : public WorkTask {
public:
  explicit Task(int delay, std::function<void()> body = [] {}) : delay_(delay), body_(std::move(body)) {}
  void run() override {
    // Counted before the body, so a run that throws still counts.
    ++runs;
    body_();
  }
  int getDelay() override { return delay_; }
  std::string getName() override { return "test task"; }
  std::atomic<int> runs{0};

private:
  int delay_;
  std::function<void()> body_;
};

TEST(WorkThread, RunsDueTasksOncePerTickAndKeepsTheRestForLater) {
  WorkThread worker(kShortTick);
  Task due(0);
  Task later(3600);
  worker.AddTask(&due);
  worker.AddTask(&later);
  const int64_t added = std::time(nullptr);
  // AddTask() reads the clock before this test does, hence one second of slack: added in second
  // 100 and read in 101 gives 3700 >= 3700.
  EXPECT_GE(later.nextRun, added + 3599);
  ASSERT_TRUE(worker.Start(false));
  ASSERT_TRUE(eventually([&] { return due.runs.load() >= 5; }));
  EXPECT_EQ(later.runs.load(), 0);
  worker.RemoveTask(&due);
  // RemoveTask() waits for the mutex that a pass holds throughout, so no run is under way here and
  // the count is final.
  const int removedAt = due.runs.load();
  Common::PlatformThread::Sleep(10 * kShortTick);
  EXPECT_EQ(due.runs.load(), removedAt);  // untouched once RemoveTask returned
  const Time start = Time::Now();
  worker.Terminate();
  EXPECT_LT((Time::Now() - start).InMilliseconds(), 2000);
  EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkThread, AFailingTaskIsRescheduledAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"remote failure", [] { throw DORVI::Exception("lost", false); }},
      {"other exception", [] { throw std::runtime_error("broken"); }},
      {"not an exception", [] { throw 7; }},
  };
  for (const Case& c : cases) {
    WorkThread worker(kShortTick);
    Task failing(0, c.fail);
    Task healthy(0);
    // Placed ahead of the healthy task, whose count then shows that the exception did not end the
    // pass.
    worker.AddTask(&failing);
    worker.AddTask(&healthy);
    ASSERT_TRUE(worker.Start(false));
    EXPECT_TRUE(eventually([&] { return failing.runs.load() >= 3 && healthy.runs.load() >= 3; })) << c.name;
    EXPECT_TRUE(worker.IsRunning()) << c.name;
    worker.RemoveTask(&failing);
    worker.RemoveTask(&healthy);
  }
}

TEST(WorkThread, DuplicatesAndRemovalFromInsideARun) {
  WorkThread worker(kShortTick);
  Task twice(0);
  Task absent(0);
  worker.RemoveTask(&absent);  // not in the list: ignored
  worker.AddTask(&twice);
  worker.AddTask(&twice);

  // A task that removes itself and a later task from inside its run, and adds another.
  Task added(0);
  auto* victim = new Task(0);
  Task remover(0, [&] {
    if (victim == nullptr) return;
    // Takes the mutex this thread already holds for the pass, so the lock must be re-entrant. The
    // pass's copy still lists the freed victim, but the lookup in the live list skips it before
    // the pointer is used.
    worker.RemoveTask(victim);
    delete victim;
    victim = nullptr;
    worker.AddTask(&added);
  });
  worker.AddTask(&remover);
  worker.AddTask(victim);
  ASSERT_TRUE(worker.Start(false));
  ASSERT_TRUE(eventually([&] { return added.runs.load() >= 1; }));
  worker.RemoveTask(&remover);
  EXPECT_EQ(victim, nullptr);
  EXPECT_GE(twice.runs.load(), 2);

  worker.RemoveTask(&twice);
  const int after = twice.runs.load();
  Common::PlatformThread::Sleep(10 * kShortTick);
  EXPECT_EQ(twice.runs.load(), after);  // one RemoveTask took both entries
  worker.RemoveTask(&added);
}

TEST(WorkThread, ProcessWideWorkerIsMadeOnceAndRuns) {
  WorkThread& worker = WorkThread::instance();
  EXPECT_EQ(&worker, &WorkThread::instance());
  EXPECT_TRUE(worker.IsRunning());
}

}  // namespace
