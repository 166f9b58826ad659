#pragma once

// The object through which a session host learns when the model it hosts starts a task and when it has run
// out of work. The host owns it and keeps it alive for as long as the library may call it.

class ISynchronizationCallback {
public:
  virtual ~ISynchronizationCallback() = default;
  // A task that may take up to maxTaskTime milliseconds (-1: no limit) has started.
  virtual void StartedNewTask(int maxTaskTime) = 0;
  virtual void FinishedAllTasks() = 0;
};
