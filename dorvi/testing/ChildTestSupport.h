#pragma once

// Test support for child processes: the programs of testpeer/dorvi_child.cpp, the lines they write to
// their out files, and checks on this process's children through /proc.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace childtest {

inline std::string childProgram() { return kyrtest::binaryDir() + "/dorvi_child"; }

// The lines of a file as they are now (none when it does not exist).
inline std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> result;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The rest of the first line of `file` starting with `prefix`, waiting at most `ms` for it; empty if none.
inline std::string awaitLine(const std::string& file, const std::string& prefix, int ms = 10000) {
  std::string found;
  kyrtest::eventually(
      [&] {
        for (const std::string& line : lines(file)) {
          if (line.compare(0, prefix.size(), prefix) == 0) {
            found = line.substr(prefix.size());
            return true;
          }
        }
        return false;
      },
      ms);
  return found;
}

// The state letter of a process from /proc ('Z' for a zombie), or 0 when there is no such process.
inline char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The children of this process that have ended and were not reaped.
inline std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  DIR* dir = opendir("/proc");
  if (!dir) return zombies;
  const pid_t self = getpid();
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == self) zombies.push_back(pid);
  }
  closedir(dir);
  return zombies;
}

// Whether this process has no unreaped child within `ms` (children reaped by their waiters take a moment).
inline bool noZombieChildren(int ms = 5000) {
  return kyrtest::eventually([] { return zombieChildren().empty(); }, ms);
}

// For the scope, orphans of this process's children become its children, so a test can reap them and
// read their exit status. The previous setting comes back at the end.
class SubreaperScope {
public:
  SubreaperScope() {
    int previous = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &previous);
    previous_ = previous;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, previous_); }
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;

private:
  unsigned long previous_ = 0;
};

// Waits at most `ms` for the end of `pid`, a child of this process (adopted ones included), and reaps it:
// its exit code, -1 for the end by a signal, or -1000 when it had not ended (it is then killed and reaped).
inline int reap(pid_t pid, int ms) {
  int status = 0;
  const bool ended = kyrtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `pid` is gone within `ms`: reaped here when it is this process's child, or no longer listed in
// /proc when another process (its parent's waiter) reaps it.
inline bool gone(pid_t pid, int ms) {
  return kyrtest::eventually(
      [pid] {
        int status = 0;
        waitpid(pid, &status, WNOHANG);
        return processState(pid) == 0;
      },
      ms);
}

}  // namespace childtest
