/*
 * Runs a background loop that refreshes the ticket at intervals and can be woken early to end.
 * start, stop and run share `running_` and `runningOn_` under the caller's mutex, and the
 * condition variable releases that mutex while the loop waits. Since a refresh runs with the mutex
 * held, stop has to wait for one in progress.
 */
#include "program/TicketRefreshThread.h"

#include <system_error>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "program/Loggers.h"

TicketRefreshThread::TicketRefreshThread(SessionSteps& steps, std::mutex& mutex, std::chrono::milliseconds period)
    : steps_(steps), mutex_(mutex), period_(period) {}

TicketRefreshThread::~TicketRefreshThread() {
  if (thread_.joinable()) stop();
}

void TicketRefreshThread::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the thread exists; otherwise run could find it false and leave at once.
    running_ = true;
  }
  thread_ = std::thread(&TicketRefreshThread::run, this);
}

void TicketRefreshThread::stop() {
  bool fromItself = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    fromItself = runningOn_ == std::this_thread::get_id();
  }
  condition_.notify_all();
  // Decided without touching the thread object, which the starting thread may still be writing.
  if (fromItself) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  if (thread_.joinable()) thread_.join();
}

void TicketRefreshThread::run() {
  auto deadline = std::chrono::steady_clock::now() + period_;
  std::unique_lock<std::mutex> lock(mutex_);
  runningOn_ = std::this_thread::get_id();
  while (running_) {
    // Waking proves nothing by itself: after a stop, a timeout or a spurious wake-up the loop
    // checks `running_` and the time again.
    if (std::chrono::steady_clock::now() < deadline) {
      condition_.wait_until(lock, deadline);
      continue;
    }
    try {
      if (steps_.hasTicketHash())
        steps_.refreshTicket();
      else
        LOG4CXX_WARN(sessionLogger(), "runRefreshTicket: no valid ticket hash");
    } catch (const DORVI::Exception& e) {
      LOG4CXX_WARN(sessionLogger(), "runRefreshTicket: " << KYRCommon::wideStringToUtf8ForLog(e.whatW()));
    } catch (const std::exception& e) {
      LOG4CXX_WARN(sessionLogger(), "runRefreshTicket: " << e.what());
    } catch (...) {
      LOG4CXX_WARN(sessionLogger(), "runRefreshTicket: unknown exception caught");
    }
    // Counted from the end of the attempt, so a slow refresh is not followed by a burst of overdue
    // ones.
    deadline = std::chrono::steady_clock::now() + period_;
  }
}
