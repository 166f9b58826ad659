#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/Descriptor.h"

extern char** environ;

namespace Platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}


// The descriptors the child's standard streams come from, prepared before the start so the child only
// has to duplicate them. A source among 0-2 that is not its own slot is copied above 2 first: handing
// the streams over in order would otherwise overwrite a source before it is read.
struct StreamSources {
  int source[3] = {-1, -1, -1};  // -1: keep this process's stream
  Common::Descriptor nullDevice;
  Common::Descriptor copies[3];

  explicit StreamSources(const ProcessStart& start) {
    const int wanted[3] = {start.input, start.output, start.error};
    for (int slot = 0; slot < 3; ++slot) {
      const int w = wanted[slot];
      if (w == ProcessStart::kInherit || w == slot) continue;
      if (w == ProcessStart::kNullDevice) {
        if (nullDevice.get() < 0) {
          nullDevice = Common::Descriptor(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (nullDevice.get() < 0) fail(errno, "cannot open /dev/null for " + start.program);
        }
        source[slot] = nullDevice.get();
      } else if (w < 0) {
        fail(EBADF, "no stream to hand to " + start.program);
      } else if (w <= 2) {
        copies[slot] = Common::Descriptor(::fcntl(w, F_DUPFD_CLOEXEC, 3));
        if (copies[slot].get() < 0) fail(errno, "cannot hand a stream to " + start.program);
        source[slot] = copies[slot].get();
      } else {
        source[slot] = w;
      }
    }
  }
};

// Every catchable signal, for resetting handlers and dispositions in the child.
sigset_t everySignal() {
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  return all;
}

// The child side of a start that posix_spawn cannot express (the death signal). Runs between fork and
// exec in a copy of a process that may have had other threads: only async-signal-safe calls, nothing
// allocated. An exec failure reaches the parent as the errno written to `report`.
[[noreturn]] void becomeChild(const ProcessStart& start, const StreamSources& streams, char* const* argv,
                              char* const* envp, pid_t parent, int report) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &byDefault, nullptr);
  int error = 0;
  if (start.ownProcessGroup && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && start.endWithStarter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    // The starter may have ended before the request took hold; then nothing would ever send the signal.
    else if (::getppid() != parent) ::_exit(127);
  }
  for (int slot = 0; slot < 3 && error == 0; ++slot)
    if (streams.source[slot] >= 0 && ::dup2(streams.source[slot], slot) < 0) error = errno;
  // Marked rather than closed: the report descriptor must outlive a failing exec.
  if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) error = errno;
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.program.c_str(), argv, envp);
    error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

pid_t forkChild(const ProcessStart& start, const StreamSources& streams, char* const* argv, char* const* envp) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) fail(errno, "cannot start " + start.program);
  Common::Descriptor reader(pipeEnds[0]);
  Common::Descriptor writer(pipeEnds[1]);
  const pid_t parent = ::getpid();
  // No handler of this process may run in the child before its dispositions are reset.
  const sigset_t all = everySignal();
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(start, streams, argv, envp, parent, writer.get());
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) fail(forkError, "cannot start " + start.program);
  writer.reset();
  int childError = 0;
  ssize_t got;
  while ((got = ::read(reader.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fail(childError, "cannot start " + start.program);
  }
  return pid;
}

pid_t spawnChild(const ProcessStart& start, const StreamSources& streams, char* const* argv, char* const* envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  for (int slot = 0; slot < 3; ++slot)
    if (streams.source[slot] >= 0) posix_spawn_file_actions_adddup2(&actions, streams.source[slot], slot);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t all = everySignal();
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, bad format) as the result, not as a child
  // that ends at once.
  const int error = ::posix_spawn(&pid, start.program.c_str(), &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail(error, "cannot start " + start.program);
  return pid;
}

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

ProcessEnd endOf(int status) {
  ProcessEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

// Reaps the child if it has ended; its status then, nothing while it runs.
std::optional<int> reapIfEnded(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) fail(errno, "cannot wait for process " + std::to_string(pid));
  }
}

}  // namespace

pid_t startProcess(const ProcessStart& start) {
  if (start.program.empty() || start.arguments.empty()) fail(EINVAL, "no program to start");
  const StreamSources streams(start);
  const std::vector<char*> argv = pointersTo(start.arguments);
  std::vector<char*> envp;
  if (start.environment) envp = pointersTo(*start.environment);
  char* const* environment = start.environment ? envp.data() : environ;
  return start.endWithStarter ? forkChild(start, streams, argv.data(), environment)
                              : spawnChild(start, streams, argv.data(), environment);
}

std::optional<int> waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
  // A process descriptor becomes readable at the child's end, so the wait wakes at once rather than
  // at the next poll; where the kernel has none, a short, growing pause stands in.
  // (glibc's own declaration of pidfd_open lacks C linkage in some releases, hence the plain system call.)
  Common::Descriptor watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = reapIfEnded(pid)) return status;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (watch.get() >= 0) {
      pollfd p{watch.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

ProcessEnd waitOrKill(pid_t pid, std::chrono::milliseconds limit, bool wholeGroup) {
  if (auto status = waitForEnd(pid, limit)) return endOf(*status);
  ::kill(wholeGroup ? -pid : pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail(errno, "cannot wait for process " + std::to_string(pid));
  }
  ProcessEnd end = endOf(status);
  end.overran = true;
  return end;
}

ProcessEnd stopProcess(pid_t pid, std::chrono::milliseconds grace, bool wholeGroup) {
  ::kill(wholeGroup ? -pid : pid, SIGTERM);
  return waitOrKill(pid, grace, wholeGroup);
}

bool reapWhenEnded(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace Platform
