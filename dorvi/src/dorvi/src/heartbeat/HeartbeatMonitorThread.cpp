/*
 * Keeps the monitors in a queue sorted by due time and runs them one after another on a single
 * thread. Adding inserts by due time and wakes the thread, which sleeps until the front entry is
 * due, takes it out, executes it unlocked and puts it back one interval later if it wants to go
 * on. One lock and one condition serve the queue, the start and stop handshake and the wake-ups.
 */
#include "HeartbeatMonitorThread.h"

#include <log4cxx/logger.h>

#include <algorithm>

#include "DORVI/Exception.h"
#include "common/Time.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr heartbeatMonitorThreadLogger = log4cxx::Logger::getLogger("DORVI.Core.HeartbeatMonitorThread");

int64_t nowMicroseconds() { return Common::Time::Now().ToMicroseconds(); }

}  // namespace

HeartbeatMonitorThread::HeartbeatMonitorThread(IConfig* config) : config_(config) {}

HeartbeatMonitorThread::~HeartbeatMonitorThread() = default;

HeartbeatMonitor* HeartbeatMonitorThread::addMonitor(IObject* object, IRemoteObject* remoteObject,
                                                     IHeartbeatMonitorCallback* callback, void* cookie, int interval) {
  if (object == nullptr)
    throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'object' cannot be null", true);
  if (remoteObject == nullptr)
    throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'remoteObject' cannot be null", true);
  if (callback == nullptr)
    throw InvalidUseException("HeartbeatMonitorThread::addMonitor: argument 'hmcb' cannot be null", true);
  if (interval == -1) interval = config_->getHeartbeatPollDelay();
  Common::SmartPtr<HeartbeatMonitor> monitor(new HeartbeatMonitor(this, object, remoteObject, callback, cookie,
                                                                   interval, config_->getHeartbeatInvokeTimeout()));
  Common::AutoLock guard(lock_);
  // Intervals are milliseconds and due times microseconds, so 100 becomes 100000. Without the
  // cast, an int product would overflow above 2147483 ms, about 36 minutes.
  monitor->due_ = nowMicroseconds() + static_cast<int64_t>(interval) * 1000;
  insert(monitor);
  condition_.Broadcast();
  return monitor.get();
}

// Keeps the queue sorted; a monitor goes in front of others with the same due time.
void HeartbeatMonitorThread::insert(const Common::SmartPtr<HeartbeatMonitor>& monitor) {
  auto at = std::find_if(schedule_.begin(), schedule_.end(),
                         [&](const Common::SmartPtr<HeartbeatMonitor>& m) { return m->due_ >= monitor->due_; });
  schedule_.insert(at, monitor);
}

void HeartbeatMonitorThread::remove(HeartbeatMonitor* monitor) {
  // Declared before the guard, so this reference is released only after the lock is.
  Common::SmartPtr<HeartbeatMonitor> removed;
  Common::AutoLock guard(lock_);
  auto at = std::find_if(schedule_.begin(), schedule_.end(),
                         [&](const Common::SmartPtr<HeartbeatMonitor>& m) { return m.get() == monitor; });
  if (at == schedule_.end()) return;
  removed = *at;
  schedule_.erase(at);
  condition_.Broadcast();
}

void HeartbeatMonitorThread::startMonitoring() {
  Common::AutoLock guard(lock_);
  if (entered_ || started_) return;
  running_ = true;
  if (!Common::PlatformThread::Create(0, this, &handle_)) {
    running_ = false;
    throw InternalException("unable to start the heartbeat monitor thread", true);
  }
  started_ = true;
  if (!schedule_.empty()) {
    const int64_t now = nowMicroseconds();
    // The new thread cannot pass its first lock until the wait below releases it, so it sees only
    // the new due times. Differing intervals can change the order, hence the sort.
    for (auto& monitor : schedule_) monitor->due_ = now + static_cast<int64_t>(monitor->interval()) * 1000;
    std::stable_sort(schedule_.begin(), schedule_.end(),
                     [](const Common::SmartPtr<HeartbeatMonitor>& a, const Common::SmartPtr<HeartbeatMonitor>& b) {
                       return a->due_ < b->due_;
                     });
  }
  while (!entered_) condition_.Wait();
}

void HeartbeatMonitorThread::stopMonitoring(bool) {
  {
    Common::AutoLock guard(lock_);
    if (entered_) {
      running_ = false;
      condition_.Broadcast();
      while (entered_) condition_.Wait();
    }
  }
  bool join = false;
  {
    Common::AutoLock guard(lock_);
    // Taking and clearing the flag under the lock lets only one caller join the handle.
    join = started_;
    started_ = false;
  }
  if (join) Common::PlatformThread::Join(handle_);
  // Swapped out under the lock but released after it. Dropped monitors stay idle, so a later
  // cancel still notifies their callback.
  std::deque<Common::SmartPtr<HeartbeatMonitor>> dropped;
  {
    Common::AutoLock guard(lock_);
    dropped.swap(schedule_);
  }
}

void HeartbeatMonitorThread::ThreadMain() {
  Common::PlatformThread::SetName("Core.HeartbeatMonitor");
  Common::AutoLock guard(lock_);
  entered_ = true;
  condition_.Broadcast();
  LOG4CXX_TRACE(heartbeatMonitorThreadLogger, "enter ThreadMain");
  while (running_) {
    if (schedule_.empty()) {
      condition_.Wait();
      continue;
    }
    condition_.WaitForTimeout(Common::Time::FromMicroseconds(schedule_.front()->due_));
    if (!running_) break;
    // The wait also ends when a monitor is added or removed or the thread is stopped, so the front
    // entry is looked at afresh.
    if (schedule_.empty() || !(schedule_.front()->due_ < nowMicroseconds())) continue;
    Common::SmartPtr<HeartbeatMonitor> monitor = schedule_.front();
    schedule_.pop_front();
    // execute takes the monitor's lock, while cancel takes the monitor's lock first and then this
    // one. Holding this one here could deadlock the two.
    lock_.Release();
    const bool again = monitor->execute();
    lock_.Acquire();
    if (running_ && again) {
      // Counted from the end of the heartbeat, so a 100 ms interval with a 30 ms call gives starts
      // about 130 ms apart.
      monitor->due_ = nowMicroseconds() + static_cast<int64_t>(monitor->interval()) * 1000;
      insert(monitor);
    }
  }
  LOG4CXX_TRACE(heartbeatMonitorThreadLogger, "leave ThreadMain");
  entered_ = false;
  condition_.Broadcast();
}

}  // namespace DORVI
