#include "program/TicketRefreshThread.h"

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "program/Loggers.h"

TicketRefreshThread::TicketRefreshThread(SessionSteps& steps, std::mutex& mutex, std::chrono::milliseconds period)
    : steps_(steps), mutex_(mutex), period_(period) {}

TicketRefreshThread::~TicketRefreshThread() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) stop();
}

void TicketRefreshThread::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  thread_ = std::thread(&TicketRefreshThread::run, this);
}

void TicketRefreshThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  condition_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TicketRefreshThread::run() {
  auto deadline = std::chrono::steady_clock::now() + period_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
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
    deadline = std::chrono::steady_clock::now() + period_;
  }
}
