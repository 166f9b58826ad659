#pragma once

#include <signal.h>

#include <memory>
#include <new>
#include <string>

namespace KYRLauncher {

// The launcher's failure handlers, installed for as long as the scope lives; its end puts back what it
// replaced. One scope at a time, made and ended on the main thread.
//
// - A failed allocation raises StructuredException 3 "NewHandler" (process-wide).
// - A call of a pure virtual function raises StructuredException 4 "PureCallHandler" (process-wide).
// - A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) writes "(1): <description>" to standard error
//   and to the fatal-signal log file, then the process ends by that signal. No exception is raised: the
//   faulting code cannot be resumed on this system. The handler runs on an alternate stack of the main
//   thread, so a main thread that used up its stack is still reported, and it only uses writes of text
//   prepared beforehand (nothing it calls may allocate or lock).
// The run-time library's invalid-argument handler and its malloc-calls-the-new-handler mode have no
// counterpart in this system's C library; nothing stands in for them.
class FailureHandlerScope {
public:
  FailureHandlerScope();
  ~FailureHandlerScope();
  FailureHandlerScope(const FailureHandlerScope&) = delete;
  FailureHandlerScope& operator=(const FailureHandlerScope&) = delete;

private:
  static constexpr int kSignalCount = 5;
  std::new_handler previousNewHandler_;
  bool previousPureCall_;
  struct sigaction previousActions_[kSignalCount];
  stack_t previousStack_;
  std::unique_ptr<char[]> stack_;
};

// The file that fatal-signal lines are appended to besides standard error (the rolling log file), or none
// when empty. Set once logging is configured, before any worker thread starts.
void setFatalSignalLogFile(const std::string& path);

}  // namespace KYRLauncher
