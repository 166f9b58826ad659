/*
 * Ends the process after a delay from a detached thread, so a stuck main thread cannot hold it
 * back.
 */
#include "program/KillThread.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "program/Loggers.h"

void killSelf(std::chrono::milliseconds delay, int exitCode) {
  // The cast drops fractions of a second, so 300 ms is logged as 0 seconds.
  LOG4CXX_INFO(sessionLogger(),
               "Waiting " << std::chrono::duration_cast<std::chrono::seconds>(delay).count()
                          << " seconds before hard terminating this process");
  std::this_thread::sleep_for(delay);
  LOG4CXX_INFO(sessionLogger(), "Invoking TerminateProcess");
  std::fflush(nullptr);
  ::_exit(exitCode);
}

void startKillThread(std::chrono::milliseconds delay, int exitCode) {
  std::thread(&killSelf, delay, exitCode).detach();
}
