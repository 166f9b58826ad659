#include "KYRCommon/WorkThread.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <ctime>

namespace {

log4cxx::LoggerPtr workThreadLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.WorkerThread");
  return l;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

WorkThread& WorkThread::instance() {
  // Never destroyed: the worker may still be in a pass while static objects are torn down.
  static WorkThread* const worker = [] {
    auto* w = new WorkThread();
    w->Start(false);
    return w;
  }();
  return *worker;
}

WorkThread::WorkThread(int tickMilliseconds) : tickMilliseconds_(tickMilliseconds) {}

WorkThread::~WorkThread() { Terminate(); }

void WorkThread::AddTask(WorkTask* task) {
  const int delay = task->getDelay();
  LOG4CXX_TRACE(workThreadLogger(), "Adding scheduled task " << task->getName() << " with delay " << delay);
  HBXThread::SyncAccess hold(mutex_);
  task->nextRun = nowSeconds() + delay;
  tasks_.push_back(task);
}

void WorkThread::RemoveTask(WorkTask* task) {
  LOG4CXX_TRACE(workThreadLogger(), "Removing scheduled task " << task->getName());
  HBXThread::SyncAccess hold(mutex_);
  tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
}

bool WorkThread::RepeatingThreadAction() {
  {
    HBXThread::SyncAccess hold(mutex_);
    const int64_t now = nowSeconds();
    // A task may change the list from inside its run; the pass walks a copy and skips what was removed.
    const std::vector<WorkTask*> pass = tasks_;
    for (WorkTask* task : pass) {
      if (std::find(tasks_.begin(), tasks_.end(), task) == tasks_.end()) continue;
      if (task->nextRun > now) continue;
      LOG4CXX_TRACE(workThreadLogger(), "Executing scheduled task " << task->getName());
      try {
        task->run();
      } catch (...) {
        // Dropped: the task runs again at its next time, so a passing failure (a lost link, a refused
        // renewal) never stops the worker or the tasks after it.
      }
      // A task may have removed (and freed) itself while it ran.
      if (std::find(tasks_.begin(), tasks_.end(), task) != tasks_.end()) {
        task->nextRun = nowSeconds() + task->getDelay();
      }
    }
  }
  return WaitMilliseconds(tickMilliseconds_);
}
