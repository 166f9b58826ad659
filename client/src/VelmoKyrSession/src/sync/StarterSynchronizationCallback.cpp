/*
 * Turns the start and end events of the hosted work into remote session states, and lets one
 * thread block until the work ends or a limit passes. The event methods record flags and the task
 * time under the mutex and notify the condition; Wait reads them under the same mutex, first for a
 * start, then for the end. Events that arrive before Wait is called are not lost, because its
 * predicates test the flags before blocking.
 */
#include "sync/StarterSynchronizationCallback.h"

#include <limits>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "program/Loggers.h"

namespace {

const log4cxx::LoggerPtr& starterSynchronizationCallbackLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger(SessionLoggerNames::StarterSynchronizationCallback);
  return l;
}

constexpr int kRunning = 4;
constexpr int kClosing = 5;

// Now plus `wait`, or the latest time point when that does not fit.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  // Testing the room left before adding keeps now + wait from overflowing; a wait of
  // milliseconds::max() yields the latest time point instead.
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) return std::chrono::steady_clock::time_point::max();
  return now + wait;
}

}  // namespace

StarterSynchronizationCallback::StarterSynchronizationCallback(
    Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessionManager, TicketProvider ticket,
    const velmokyr::session::KYRSession& session, Limits limits)
    : sessionManager_(std::move(sessionManager)), ticket_(std::move(ticket)), session_(session), limits_(limits) {}

StarterSynchronizationCallback::~StarterSynchronizationCallback() = default;

void StarterSynchronizationCallback::StartedNewTask(int maxTaskTime) {
  std::unique_lock<std::mutex> hold(mutex_);
  LOG4CXX_TRACE(starterSynchronizationCallbackLogger(), "StartedNewTask(" << maxTaskTime << ")");
  maxTaskTime_ = maxTaskTime;
  LOG4CXX_INFO(starterSynchronizationCallbackLogger(), "changing state to RUNNING");
  // May throw, which leaves started_ false, although maxTaskTime_ already holds the new value and
  // a later Wait will use it.
  sessionManager_->SetCurrentState(ticket_(), session_, kRunning, L"StartedNewTask");
  started_ = true;
  condition_.notify_all();
}

void StarterSynchronizationCallback::FinishedAllTasks() {
  std::unique_lock<std::mutex> hold(mutex_);
  LOG4CXX_TRACE(starterSynchronizationCallbackLogger(), "FinishedAllTasks()");
  try {
    LOG4CXX_INFO(starterSynchronizationCallbackLogger(), "changing state to CLOSING");
    sessionManager_->SetCurrentState(ticket_(), session_, kClosing, L"FinishedAllTasks");
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(starterSynchronizationCallbackLogger(), "caught DORVI exception: " << e.what());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(starterSynchronizationCallbackLogger(), "caught exception: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(starterSynchronizationCallbackLogger(), "caught unknown exception");
  }
  // Set outside the try block, so that a failed state change cannot leave Wait blocked when there
  // is no limit.
  finished_ = true;
  condition_.notify_all();
}

bool StarterSynchronizationCallback::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The outcome is not tested: without a start, maxTaskTime_ is still 0 and the default limit
  // follows. With limits of 600 ms and 1200 ms and no event, Wait returns false after about 1800
  // ms.
  if (!started_) condition_.wait_until(hold, deadlineAfter(limits_.startWait), [this] { return started_; });
  const int maxTaskTime = maxTaskTime_;
  if (maxTaskTime == -1) {
    LOG4CXX_TRACE(starterSynchronizationCallbackLogger(), "Waiting infinite amount of time for main procedure to complete");
    condition_.wait(hold, [this] { return finished_; });
  } else if (maxTaskTime == 0) {
    LOG4CXX_TRACE(starterSynchronizationCallbackLogger(), "Waiting default amount of time(1 hour) for main procedure to complete");
    condition_.wait_until(hold, deadlineAfter(limits_.defaultTaskTime), [this] { return finished_; });
  } else {
    LOG4CXX_TRACE(starterSynchronizationCallbackLogger(), "Waiting for " << maxTaskTime << " milliseconds for main procedure to complete");
    // Negative values other than -1, such as -5, skip the wait and return finished_ as it stands.
    if (maxTaskTime > 0)
      condition_.wait_until(hold, deadlineAfter(std::chrono::milliseconds(maxTaskTime)), [this] { return finished_; });
  }
  LOG4CXX_TRACE(starterSynchronizationCallbackLogger(), "FinishedAllTasks = " << (finished_ ? "True" : "False"));
  return finished_;
}
