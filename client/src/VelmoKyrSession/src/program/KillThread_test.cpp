/*
 * Tests the kill thread in a child process, because success ends the process it runs in. The
 * parent test starts this same program again with a filter for the disabled child test and judges
 * its exit code and running time.
 */
#include "program/KillThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "program/ExitCodes.h"
#include "testing/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Run by KillThread.EndsTheProcessAfterItsDelay in a child process: the kill thread must end it while the
// main thread is stuck.
TEST(KillThreadChild, DISABLED_EndsAStuckProcess) {
  startKillThread(300ms, kExitKilled);
  std::this_thread::sleep_for(30s);
  ADD_FAILURE() << "still running";
}

TEST(KillThread, EndsTheProcessAfterItsDelay) {
  Platform::ProcessStart start;
  start.program = "/proc/self/exe";
  // The child test is disabled to keep it out of ordinary runs, hence the extra flag here.
  start.arguments = {"program_tests", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=KillThreadChild.DISABLED_EndsAStuckProcess"};
  start.output = Platform::ProcessStart::kNullDevice;
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = Platform::startProcess(start);
  // The 20 s limit is shorter than the child's 30 s sleep, so a kill thread that does nothing
  // shows up as an overrun.
  const Platform::ProcessEnd end = Platform::waitOrKill(pid, 20s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(end.overran);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, kExitKilled);
  EXPECT_GE(took, 300ms);
}

}  // namespace
