#pragma once

// Tells the server's session manager and the session host when the hosted model starts working on a
// received request and when it has run out of work. Nothing is told while the model has set no session
// reference.
//
// The host's object is one process-wide pointer, set before the model runs and read without a lock (an
// atomic, so a late replacement is still seen whole). The session reference is kept by the instance's
// messaging state under its own mutex and copied for each acknowledgement.

#include "VelmoKyrClient/SynchronizationCallback.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

class TaskSync {
public:
  static constexpr int kDefaultTaskTimeMs = 3600000;

  static void setCallback(ISynchronizationCallback* callback);
  static ISynchronizationCallback* callback();

  // To the session manager (retry rule of the remote calls: a renewed ticket after error 200 in the first
  // attempt, a reset of the link after a lost connection; two lost connections end the attempts without an
  // error, with a warning), then to the host's object, then the instance's last error is cleared. Any other
  // failure of the remote call is raised, and the host's object is then not told.
  static void ackStartedNewTask(DLLInstanceData& instance, int maxTaskTime);
  static void ackFinishedAllTasks(DLLInstanceData& instance);

  // The model declares the session finished: the host's object only. Returns 0.
  static int finishSession();
};

}  // namespace client
}  // namespace velmokyr
