/*
 * Exercises runOncePerMarker with real threads and forked processes: a finished job leaves a
 * marker that makes later calls skip it, while a throw, a killed holder or a missing marker leaves
 * the job to be done again. The fixture gives each test its own temporary folder and lock
 * settings. The process tests report through pipes, files and exit codes, because a forked child
 * changes only its own copy of the test's variables.
 */
#include "guard/OncePerMarker.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace KYRCommon {
namespace {

using namespace std::chrono_literals;

using kyrtest::readFileBytes;

void appendTo(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file on return.
  // Append mode makes a missing file, even for an empty text.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A forked process running `body`; its exit status is its result. Waits are bounded; a child still running
// at the end of the test is killed.
class Child {
public:
  template <typename Body>
  explicit Child(Body body) {
    pid_ = ::fork();
    // The child leaves through _exit, so it never returns into its copy of the test runner and
    // runs none of the fixture's destructors.
    if (pid_ == 0) {
      int code = 1;
      try {
        code = body();
      } catch (...) {
        code = 2;
      }
      ::_exit(code);
    }
  }
  ~Child() {
    // A positive pid means the child is not reaped yet; the waitpid after the kill keeps it from
    // staying a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code, or -1 when the child did not end in time or ended by a signal.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A reaped pid may be given to another process; clearing it keeps the destructor from
        // killing that one.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
};

class OncePerMarkerTest : public ::testing::Test {
protected:
  OncePerMarkerTest() {
    // localFolder stays empty, so an unusable lock folder is an error here, not a switch to a
    // second folder.
    locks_.globalFolder = dir_.file("locks");
    locks_.maxWait = 5s;
  }
  kyrtest::TempDir dir_{"guard"};
  WorkerLockSettings locks_;
};

TEST_F(OncePerMarkerTest, RunsTheJobOnceAndWritesTheLockNameAsMarker) {
  int runs = 0;
  const std::string marker = dir_.file("release-4.9");
  runOncePerMarker(marker, L"release-4.9", [&] { ++runs; }, locks_);
  runOncePerMarker(marker, L"release-4.9", [&] { ++runs; }, locks_);
  EXPECT_EQ(1, runs);
  EXPECT_EQ("release-4.9", readFileBytes(marker));
}

TEST_F(OncePerMarkerTest, AnExistingMarkerSkipsTheJobWithoutTakingTheLock) {
  const std::string marker = dir_.file("done");
  // An empty file will do: the marker's existence counts, not its content.
  appendTo(marker, "");
  locks_.globalFolder = "/nonexistent/locks";  // would fail if the lock were taken
  bool ran = false;
  runOncePerMarker(marker, L"x", [&] { ran = true; }, locks_);
  EXPECT_FALSE(ran);
}

TEST_F(OncePerMarkerTest, AFolderMarkerCountsAsDone) {
  bool ran = false;
  runOncePerMarker(dir_.path(), L"x", [&] { ran = true; }, locks_);
  EXPECT_FALSE(ran);
}

TEST_F(OncePerMarkerTest, AJobThatThrowsWritesNoMarkerAndReleasesTheLock) {
  const std::string marker = dir_.file("m");
  EXPECT_THROW(runOncePerMarker(marker, L"job", [] { throw std::runtime_error("broken"); }, locks_),
               std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // With no wait allowed, the next call gets the lock only if the throw has already released it.
  locks_.maxWait = 0ms;
  int runs = 0;
  runOncePerMarker(marker, L"job", [&] { ++runs; }, locks_);
  EXPECT_EQ(1, runs);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(OncePerMarkerTest, AnUnwritableMarkerIsNoErrorAndTheNextCallRepeatsTheJob) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  const std::string folder = dir_.file("ro");
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0555);
  // Mode 0555 lets the marker be looked up but not created. The lock file lives in another folder,
  // so locking still works.
  int runs = 0;
  runOncePerMarker(folder + "/marker", L"ro", [&] { ++runs; }, locks_);
  runOncePerMarker(folder + "/marker", L"ro", [&] { ++runs; }, locks_);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(2, runs);
}

TEST_F(OncePerMarkerTest, TwoProcessesRacingRunTheJobOnce) {
  const std::string marker = dir_.file("raced");
  const std::string journal = dir_.file("journal");
  int start[2];
  ASSERT_EQ(0, ::pipe(start));
  // Each child must close its own copy of the write end: read returns 0 only when no process holds
  // one any more.
  auto racer = [&] {
    ::close(start[1]);
    char go;
    if (::read(start[0], &go, 1) != 0) return 3;  // the parent closes its end to start both at once
    runOncePerMarker(marker, L"race", [&] {
      appendTo(journal, "begin;");
      // Keeps the job open long enough for an overlap to show: two jobs side by side would log
      // "begin;begin;end;end;".
      std::this_thread::sleep_for(200ms);
      appendTo(journal, "end;");
    }, locks_);
    return 0;
  };
  Child first(racer);
  Child second(racer);
  ::close(start[0]);
  ::close(start[1]);
  EXPECT_EQ(0, first.wait());
  EXPECT_EQ(0, second.wait());
  EXPECT_EQ("begin;end;", readFileBytes(journal));
  EXPECT_EQ("race", readFileBytes(marker));
}

TEST_F(OncePerMarkerTest, AHolderKilledWithSigkillReleasesTheLock) {
  const std::string marker = dir_.file("killed");
  int held[2];
  ASSERT_EQ(0, ::pipe(held));
  Child holder([&] {
    // The byte is sent from inside the job, so once the parent has read it the lock is known to be
    // held.
    runOncePerMarker(marker, L"kill", [&] {
      (void)!::write(held[1], "h", 1);
      for (;;) std::this_thread::sleep_for(1s);
    }, locks_);
    return 0;
  });
  ::close(held[1]);
  // As the parent's write end is closed, a child that died early would give 0 here instead of
  // blocking the test.
  char got = 0;
  ASSERT_EQ(1, ::read(held[0], &got, 1));
  ::close(held[0]);

  locks_.maxWait = 50ms;
  EXPECT_THROW(runOncePerMarker(marker, L"kill", [] {}, locks_), WorkerLockError);

  ::kill(holder.pid(), SIGKILL);
  // -1 stands for the end by signal. Reaping the child first also ensures its descriptors, and
  // with them the flock, are gone before the next call.
  EXPECT_EQ(-1, holder.wait());
  locks_.maxWait = 5s;
  int runs = 0;
  runOncePerMarker(marker, L"kill", [&] { ++runs; }, locks_);
  EXPECT_EQ(1, runs);
  EXPECT_FALSE(readFileBytes(marker).empty());
}

TEST_F(OncePerMarkerTest, AWaitThatRunsOutIsAClearErrorAndTheJobDoesNotRun) {
  std::promise<void> holding, release;
  // A thread is enough here: flock conflicts between separate opens of a file, even within one
  // process.
  std::thread holder([&] {
    runOncePerMarker(dir_.file("held"), L"busy lock", [&] {
      holding.set_value();
      release.get_future().wait_for(10s);
    }, locks_);
  });
  holding.get_future().wait();
  // The holder reads the same locks_ by reference, so the short limit is set only once it is
  // inside its job.
  locks_.maxWait = 100ms;
  bool ran = false;
  try {
    runOncePerMarker(dir_.file("held"), L"busy lock", [&] { ran = true; }, locks_);
    ADD_FAILURE() << "no time-out";
  } catch (const WorkerLockError& error) {
    // The 100 ms in the text is the configured limit, not the time measured.
    EXPECT_NE(std::string::npos, std::string(error.what()).find("timed out after 100 ms waiting for lock 'busy lock'"))
        << error.what();
  }
  // Must come before join, or the holder would sit out its 10 s.
  release.set_value();
  holder.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace KYRCommon
