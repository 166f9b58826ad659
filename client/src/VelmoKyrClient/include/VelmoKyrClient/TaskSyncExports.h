#pragma once

// The session host's hand-over of its synchronisation object and the model's end of the session. Both
// return 0, the value hosts have always checked for.

#include "VelmoKyrClient/SynchronizationCallback.h"
#include "common/Export.h"

extern "C" {
// Stores the host's object (null removes it); the library never frees it.
KYR_EXPORT int KYRSession_SetSynchronizationCallback(ISynchronizationCallback* callback);
// Tells the host's object, when one is set, that all tasks are finished. No remote call.
KYR_EXPORT int KYRT_FinishSession();
}
