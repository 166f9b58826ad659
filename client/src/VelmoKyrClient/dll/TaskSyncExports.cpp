// The session host's synchronisation exports: each forwards to the client core. Nothing the host's object
// raises may cross into the host's C caller.

#include "VelmoKyrClient/TaskSyncExports.h"

#include "messaging/TaskSync.h"

extern "C" {

int KYRSession_SetSynchronizationCallback(ISynchronizationCallback* callback) {
  velmokyr::client::TaskSync::setCallback(callback);
  return 0;
}

int KYRT_FinishSession() {
  try {
    return velmokyr::client::TaskSync::finishSession();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
