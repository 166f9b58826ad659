/*
 * Starts real child processes and checks what reaches them and how their end is reported. Tests
 * under the parameterised fixture run twice, once for each way of starting a child, while the
 * plain tests at the end pick one way themselves. A start request is built by one helper and run
 * by another, which collects the child's output through a pipe and then reaps it; tests that need
 * the pid call the library directly. Several tests change state of the whole process for a while,
 * such as signal dispositions, descriptor 1 or descriptor 57, and put it back before their checks.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Platform::ProcessEnd;
using Platform::ProcessStart;

// Shorter than the 30 seconds the sleeping children ask for, so a child that should have been
// ended but was not runs into this bound instead of passing by finishing on its own.
constexpr auto kBound = 10s;

// The first argument serves both as the path to execute and as the child's argv[0]; an empty list
// throws from `at`. `forked` sets the flag by which startProcess chooses fork over posix_spawn.
ProcessStart command(std::vector<std::string> arguments, bool forked = false) {
  ProcessStart start;
  start.program = arguments.at(0);
  start.arguments = std::move(arguments);
  start.endWithStarter = forked;
  return start;
}

struct Output {
  std::string text;
  ProcessEnd end;
};

// Runs the child with its standard output on a pipe and collects both within the test's bound.
Output run(ProcessStart start) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  start.output = ends[1];
  pid_t pid = -1;
  // A failed start must not leak the pipe, so both ends are closed before the exception goes on to
  // the test.
  try {
    pid = Platform::startProcess(start);
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw;
  }
  ::close(ends[1]);
  // The parent's write end has to be gone by now: the read below reports end of file once no
  // writer is left, and with that end still open the loop would run to its deadline.
  Output out;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    pollfd p{ends[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a full millisecond left counts as zero and ends the loop; whatever was read until
    // then is kept.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  // Waiting comes after reading, because a child that writes more than the pipe holds blocks until
  // someone reads and would never reach its exit.
  out.end = Platform::waitOrKill(pid, kBound);
  return out;
}

// Searching for the newline before the name keeps a match at the start of a line. For SigBlk the
// value search begins 8 characters after that newline, just behind the colon, and skips the tab.
std::string statusLine(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "missing";
  const size_t from = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(from, status.find('\n', from) - from);
}

// Both ways of starting a child: the plain one and the one that arranges the death signal.
class ChildProcess : public ::testing::TestWithParam<bool> {};

// The flag becomes the test's suffix, so a failure tells which way of starting broke.
INSTANTIATE_TEST_SUITE_P(Start, ChildProcess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Forked" : "Spawned"; });

// The shell takes "sh" as $0 and the words as $1 onwards. printf repeats its format for each of
// them, so the empty word shows as a lone bar and a word split or expanded on the way would change
// the text.
TEST_P(ChildProcess, ArgumentsReachTheChildAsTheyStand) {
  const std::vector<std::string> words = {"two words", "\"quoted\"", "; rm -rf /tmp/x", "$HOME", "`id`", "", "*"};
  std::vector<std::string> arguments = {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  const Output out = run(command(arguments, GetParam()));
  std::string expected;
  for (const std::string& w : words) expected += w + "|";
  EXPECT_EQ(out.text, expected);
  EXPECT_TRUE(out.end.succeeded());
}

// dup2 leaves close-on-exec off on the new descriptor, so 57 stays open across an exec unless the
// start itself takes care of it.
TEST_P(ChildProcess, OnlyTheStandardStreamsAreHandedOn) {
  // A descriptor left open to children by mistake, high enough not to collide with anything of the child.
  const int leaked = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(leaked, 57);
  const Output out = run(command({"/bin/sh", "-c", "test -e /proc/self/fd/57 && echo open || echo closed"}, GetParam()));
  ::close(leaked);
  EXPECT_EQ(out.text, "closed\n");
}

// A blocked mask and ignored signals both survive fork and exec, so the child shows them unless
// the start resets them.
TEST_P(ChildProcess, StartsWithAnEmptyMaskAndDefaultDispositions) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {}, hupBefore {}, pipeBefore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &hupBefore);
  ::sigaction(SIGPIPE, &ignore, &pipeBefore);
  Output out;
  // Swallowed so that the dispositions and the mask are restored in any case; after a failed start
  // the text is empty and the check sees "missing".
  try {
    out = run(command({"/bin/cat", "/proc/self/status"}, GetParam()));
  } catch (...) {
  }
  ::sigaction(SIGHUP, &hupBefore, nullptr);
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Signal n is bit n-1 of this hexadecimal mask: an inherited block of SIGUSR1 (10) and SIGTERM
  // (15) would read 0000000000004200.
  EXPECT_EQ(statusLine(out.text, "SigBlk"), "0000000000000000");
  // The C library's spawn marks its own two real-time signals (32 and 33) ignored in the child; a program
  // of that library takes them back as it starts, and none of ours can be ignored.
  const unsigned long long ignored = std::stoull(statusLine(out.text, "SigIgn"), nullptr, 16);
  // Bits 31 and 32 together make 0x180000000. An inherited SIGHUP would leave 0x1 and SIGPIPE
  // 0x1000, and neither is masked out.
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << statusLine(out.text, "SigIgn");
}

TEST_P(ChildProcess, TheGivenEnvironmentAndStreamsAreAllItGets) {
  ProcessStart start = command({"/usr/bin/env"}, GetParam());
  start.environment = std::vector<std::string>{"ONLY=this one"};
  EXPECT_EQ(run(start).text, "ONLY=this one\n");

  // Input from the null device ends at once; without it cat would wait on the test's own input.
  ProcessStart reading = command({"/bin/cat"}, GetParam());
  reading.input = ProcessStart::kNullDevice;
  const Output out = run(reading);
  EXPECT_EQ(out.text, "");
  EXPECT_TRUE(out.end.succeeded());
  // Tells a cat that ended by itself from one that was killed at the bound.
  EXPECT_FALSE(out.end.overran);

  // Standard error onto the pipe given for output: a source among the standard streams is not lost
  // when the streams are handed over in order.
  ProcessStart both = command({"/bin/sh", "-c", "echo out; echo err >&2"}, GetParam());
  // The value 1 is a low descriptor that is not slot 2's own, which takes the branch that copies
  // the source above 2 first.
  both.error = STDOUT_FILENO;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The child inherits output here, so this process's descriptor 1 has to be the pipe during the
  // start. It is put back right after, or the test's own output would land in the pipe.
  const int savedOut = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  const pid_t pid = Platform::startProcess(both);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  ::close(ends[1]);
  EXPECT_TRUE(Platform::waitOrKill(pid, kBound).succeeded());
  char buffer[64] = {};
  const ssize_t n = ::read(ends[0], buffer, sizeof buffer - 1);
  ::close(ends[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "out\nerr\n");
}

TEST_P(ChildProcess, ExitCodesAndSignalsAreReported) {
  const ProcessEnd code = run(command({"/bin/sh", "-c", "exit 7"}, GetParam())).end;
  EXPECT_TRUE(code.exited);
  EXPECT_EQ(code.code, 7);
  EXPECT_FALSE(code.succeeded());
  // `$$` is the shell's own pid, so the shell dies by the signal and has no exit code to report.
  const ProcessEnd signalled = run(command({"/bin/sh", "-c", "kill -USR2 $$"}, GetParam())).end;
  EXPECT_FALSE(signalled.exited);
  EXPECT_EQ(signalled.signal, SIGUSR2);
}

TEST_P(ChildProcess, AnOverrunIsKilledAndReaped) {
  const pid_t pid = Platform::startProcess(command({"/bin/sleep", "30"}, GetParam()));
  const auto begun = std::chrono::steady_clock::now();
  const ProcessEnd end = Platform::waitOrKill(pid, 100ms);
  // Far below the 30 seconds of the sleep, so the check cannot pass by waiting for a natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(end.overran);
  EXPECT_EQ(end.signal, SIGKILL);
  // Reaped: no zombie stays behind for the pid.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // With the child already reaped, waitpid fails with ECHILD, which waitForEnd turns into an
  // exception.
  EXPECT_THROW(Platform::waitForEnd(pid, 10ms), std::system_error);
}

// The shell leaves a sleep in the background and waits, so its group holds two processes when it
// is stopped.
TEST_P(ChildProcess, AGroupOfItsOwnIsStoppedWhole) {
  ProcessStart start = command({"/bin/sh", "-c", "sleep 30 & wait"}, GetParam());
  start.ownProcessGroup = true;
  const pid_t pid = Platform::startProcess(start);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_FALSE(Platform::waitForEnd(pid, 50ms).has_value());
  const ProcessEnd end = Platform::stopProcess(pid, kBound, true);
  // The shell ended by SIGTERM within the grace time, so the SIGKILL that follows an overrun was
  // not needed.
  EXPECT_FALSE(end.overran);
  EXPECT_EQ(end.signal, SIGTERM);
  // The grandchild got the signal too: nothing is left in the group.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(-pid, 0), 0);
}

TEST_P(ChildProcess, AStartThatCannotRunFailsAtOnceWithTheSystemsReason) {
  kyrtest::TempDir dir;
  const std::string plain = dir.file("not-executable");
  // The stream is a temporary, closed at the end of this statement, so the script is complete
  // before its mode changes and it is run.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  const struct {
    // A missing file, a file without execute permission and a directory: each must surface as an
    // exception from the start, not as a child that exits at once.
    std::string program;
    int error;
  } cases[] = {{dir.file("missing"), ENOENT}, {plain, EACCES}, {dir.path(), EACCES}};
  for (const auto& c : cases) {
    try {
      Platform::startProcess(command({c.program}, GetParam()));
      ADD_FAILURE() << c.program << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.program;
      EXPECT_NE(std::string(e.what()).find(c.program), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(Platform::startProcess(ProcessStart{}), std::system_error);
}

// Linux ties the death signal to the thread that forked, not to the whole process, so the end of
// the starter thread is enough to trigger it.
TEST(ChildProcessStarter, AChildThatShouldEndWithItsStarterDoes) {
  pid_t pid = -1;
  std::thread starter([&] {
    ProcessStart start = command({"/bin/sleep", "30"}, true);
    pid = Platform::startProcess(start);
  });
  starter.join();
  ASSERT_GT(pid, 0);
  const auto status = Platform::waitForEnd(pid, kBound);
  ASSERT_TRUE(status.has_value()) << "the child outlived its starter";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(ChildProcessStarter, ReapingInTheBackgroundLeavesNoZombie) {
  const pid_t pid = Platform::startProcess(command({"/bin/true"}));
  ASSERT_TRUE(Platform::reapWhenEnded(pid));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Gone from the process table once reaped (a zombie would still answer kill 0).
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The background thread does the waitpid, so the test probes with signal 0, which fails once the
  // pid is gone.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
