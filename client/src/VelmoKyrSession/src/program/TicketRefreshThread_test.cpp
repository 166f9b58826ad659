/*
 * Tests the refresh loop with real threads and short periods against a fake set of steps that
 * counts refreshes. The loop shares the fake's own mutex, which lets a test act as another user of
 * the lock. Waiting is done by polling for a condition, so that a slow machine delays a test
 * rather than failing it.
 */
#include "program/TicketRefreshThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "program/FakeSessionSteps.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;

TEST(TicketRefreshThread, RefreshesAtItsPeriod) {
  FakeSessionSteps steps;
  TicketRefreshThread thread(steps, steps.refreshMutex(), 20ms);
  // Taken before start, so three refreshes at 20 ms each cannot have happened in under 60 ms.
  const auto start = std::chrono::steady_clock::now();
  thread.start();
  EXPECT_TRUE(kyrtest::eventually([&] { return steps.refreshes >= 3; }));
  // Three periods at the least have gone by.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  thread.stop();
}

TEST(TicketRefreshThread, StopsAtOnceWhileWaiting) {
  FakeSessionSteps steps;
  // With a period of one hour, a stop that waited for the deadline would hang the test, and no
  // refresh can fall due.
  TicketRefreshThread thread(steps, steps.refreshMutex(), std::chrono::hours(1));
  thread.start();
  // Gives the thread time to reach its wait.
  std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(steps.refreshes, 0);
}

TEST(TicketRefreshThread, TicketWithoutHashIsNotRefreshed) {
  kyrtest::LogCapture log;
  FakeSessionSteps steps;
  steps.ticketHash = false;
  TicketRefreshThread thread(steps, steps.refreshMutex(), 5ms);
  thread.start();
  // A second warning shows that the loop goes on after the first.
  EXPECT_TRUE(kyrtest::eventually([&] { return log.count("KYR.VelmoKyrSession", "WARN") >= 2; }));
  thread.stop();
  EXPECT_EQ(steps.refreshes, 0);
  EXPECT_EQ(log.events("KYR.VelmoKyrSession", "WARN").at(0).message, "runRefreshTicket: no valid ticket hash");
}

TEST(TicketRefreshThread, FailedRefreshIsTriedAgain) {
  kyrtest::LogCapture log;
  FakeSessionSteps steps;
  steps.refreshFailure = "server gone";
  TicketRefreshThread thread(steps, steps.refreshMutex(), 5ms);
  thread.start();
  // A second attempt shows that the exception did not end the thread.
  EXPECT_TRUE(kyrtest::eventually([&] { return steps.refreshes >= 2; }));
  thread.stop();
  EXPECT_EQ(log.events("KYR.VelmoKyrSession", "WARN").at(0).message, "runRefreshTicket: server gone");
}

// A reader of the ticket holding the lock keeps the refresh out until it lets go.
TEST(TicketRefreshThread, RefreshWaitsForTheLock) {
  FakeSessionSteps steps;
  TicketRefreshThread thread(steps, steps.refreshMutex(), 1ms);
  thread.start();
  int before = 0;
  {
    std::lock_guard<std::mutex> reader(steps.refreshMutex());
    before = steps.refreshes;
    // Thirty periods pass with the lock held, so a refresh that ignored the lock would change the
    // count.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(steps.refreshes, before);
  }
  EXPECT_TRUE(kyrtest::eventually([&] { return steps.refreshes > before; }));
  thread.stop();
}

struct StoppingItself : FakeSessionSteps {
  TicketRefreshThread* thread = nullptr;
  // Atomic because the refresh thread writes it while the test thread polls it.
  std::atomic<bool> deadlock{false};
  void refreshTicket() override {
    // stop() takes the lock, which the refresh holds: release first as a stray caller could not.
    refreshMutex().unlock();
    try {
      thread->stop();
    } catch (const std::system_error& e) {
      deadlock = e.code() == std::errc::resource_deadlock_would_occur;
    }
    // The loop's own lock object still counts the mutex as held, so it has to be locked again
    // before returning.
    refreshMutex().lock();
  }
};

TEST(TicketRefreshThread, StoppingFromItselfIsRefused) {
  StoppingItself steps;
  TicketRefreshThread thread(steps, steps.refreshMutex(), 1ms);
  steps.thread = &thread;
  thread.start();
  EXPECT_TRUE(kyrtest::eventually([&] { return steps.deadlock.load(); }));
  // The refused stop has already told the loop to end; this one joins the thread.
  thread.stop();
}

}  // namespace
