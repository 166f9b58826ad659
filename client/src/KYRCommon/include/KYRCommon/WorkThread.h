#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KYRCommon/ThreadHelpers.h"

// A task that the worker runs again and again, `getDelay` seconds apart. The task belongs to whoever made
// it; the worker keeps only its address, until RemoveTask.
class WorkTask {
public:
  virtual ~WorkTask() = default;
  virtual void run() = 0;
  virtual int getDelay() = 0;
  // Used in log lines.
  virtual std::string getName() = 0;

  // Seconds since 1970 of the next run; set by AddTask and after each run.
  int64_t nextRun = 0;
};

// Runs its due tasks once per tick, one after another on its own thread, with its mutex held for the whole
// pass: AddTask and RemoveTask from other threads wait for the pass to end, and once RemoveTask returned the
// worker no longer touches the task. A task may add or remove tasks from inside its own run; a task removed
// during a pass is not run later in that pass. Whatever a task throws is dropped and the task keeps its
// schedule, so one failing task never ends the worker.
class WorkThread : public HBXThread::ThreadLoop {
public:
  static constexpr int kTickMilliseconds = 60000;

  // The process-wide worker, made and started by the first call; it runs until the process ends.
  static WorkThread& instance();

  // Not started; the caller starts it with Start(false).
  explicit WorkThread(int tickMilliseconds = kTickMilliseconds);
  ~WorkThread() override;

  void AddTask(WorkTask* task);
  // Removes every entry of the task; a task not in the list is ignored. The task is not deleted.
  void RemoveTask(WorkTask* task);

protected:
  bool RepeatingThreadAction() override;

private:
  HBXThread::MutexControl mutex_;
  std::vector<WorkTask*> tasks_;
  const int tickMilliseconds_;
};
