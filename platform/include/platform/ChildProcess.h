#pragma once

// Starting a child program and waiting for it, the one way this system does both. A child gets exactly
// its argument vector (no shell reads it), only the standard streams of this process (every other
// descriptor is closed in it), an empty signal mask and default handling of every signal, whatever the
// starting thread had, so it behaves as a program started on its own would.
//
// Thread: the functions may be called from any thread; one pid is waited for by one caller at a time.
// Failure: starting throws std::system_error carrying the system's error code, at once, for a program that
// is missing, may not be executed or has a bad format as much as for a lack of resources.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

struct ProcessStart {
  // Standard stream settings besides a descriptor of this process to hand over.
  static constexpr int kInherit = -1;    // the child shares this process's stream
  static constexpr int kNullDevice = -2; // the child reads from or writes to /dev/null

  std::string program;                 // the file executed, as given: no search along PATH
  std::vector<std::string> arguments;  // the child's argument vector, its own name first
  // "NAME=value" entries; absent, the child gets this process's environment.
  std::optional<std::vector<std::string>> environment;
  // The child's standard input, output and error: kInherit, kNullDevice or a descriptor of this process,
  // which stays open here (the caller closes its copy).
  int input = kInherit;
  int output = kInherit;
  int error = kInherit;
  // The child leads a process group of its own, so a signal to the group reaches whatever it starts.
  bool ownProcessGroup = false;
  // The child is killed when the thread that started it ends (the kernel ties this to the thread, not
  // the process): start it from a thread that lives as long as the child may.
  bool endWithStarter = false;
};

// How a waited-for child ended.
struct ProcessEnd {
  bool exited = false;   // it called exit; `code` is its exit status
  int code = -1;
  int signal = 0;        // the signal that ended it, when it did not exit
  bool overran = false;  // it outlived the bound and was killed by the waiter

  bool succeeded() const { return exited && code == 0; }
};

// Starts the child and returns its process id. The caller owns the child's end: wait for it with one of
// the functions below, or hand it to reapWhenEnded.
pid_t startProcess(const ProcessStart& start);

// The child's wait status once it has ended within `limit` (it is then reaped), nothing while it still
// runs. Throws std::system_error when the pid is no child of this process.
std::optional<int> waitForEnd(pid_t pid, std::chrono::milliseconds limit);

// Waits for the child within `limit`; when time is up it is killed (with its process group when
// `wholeGroup`) and reaped, and the end says it overran. Never leaves a zombie behind. Throws
// std::system_error when the pid is no child of this process.
ProcessEnd waitOrKill(pid_t pid, std::chrono::milliseconds limit, bool wholeGroup = false);

// Asks the child to end (SIGTERM), then waits as waitOrKill does with `grace` as the bound.
ProcessEnd stopProcess(pid_t pid, std::chrono::milliseconds grace, bool wholeGroup = false);

// Reaps the child on a waiter thread of its own whenever it ends, so a child nobody waits for never
// lingers as a zombie. False when no thread could be started (the child then stays a zombie after its end).
bool reapWhenEnded(pid_t pid);

}  // namespace Platform
