#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "program/SessionSteps.h"

// How often the session's ticket is replaced by a refreshed one.
inline constexpr std::chrono::milliseconds kTicketRefreshPeriod{180000};

// The thread that keeps the session's ticket fresh while a run mode runs: every `period` it asks the steps
// to refresh the ticket, under `mutex`, which it holds except while it waits. A ticket without hash is not
// refreshed (a WARN says so); a refresh that fails keeps the old ticket (a WARN says why) and is tried
// again one period later.
//
// Every other thread that reads the ticket takes a copy of it under the same mutex.
// Thread: start and stop on one thread (the road's); stop wakes the waiting thread at once. Destruction
// stops a running thread. Stopping from the refresh thread itself throws std::system_error
// (resource_deadlock_would_occur).
class TicketRefreshThread {
public:
  TicketRefreshThread(SessionSteps& steps, std::mutex& mutex, std::chrono::milliseconds period = kTicketRefreshPeriod);
  ~TicketRefreshThread();
  TicketRefreshThread(const TicketRefreshThread&) = delete;
  TicketRefreshThread& operator=(const TicketRefreshThread&) = delete;

  // Starting while a started thread has not been stopped ends the process (std::terminate).
  void start();
  void stop();

private:
  void run();

  SessionSteps& steps_;
  std::mutex& mutex_;
  const std::chrono::milliseconds period_;
  std::condition_variable condition_;
  bool running_ = false;        // under mutex_
  std::thread::id runningOn_;   // under mutex_: the refresh thread, once it runs
  std::thread thread_;
};
