// The task exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/TaskExports.h"
#include "auth/TaskExports.h"

extern "C" {

int StartImpersonatingTask(const wchar_t* credential) { return velmokyr::client::startImpersonatingTask(credential); }
int StopImpersonatingTask() { return velmokyr::client::stopImpersonatingTask(); }

}  // extern "C"
