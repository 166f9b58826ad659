// The task exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/TaskExports.h"
#include "exports/sessions/TaskExports.h"

extern "C" {

bool StartImpersonatingTask(const std::wstring& token) { return velmokyr::client::startImpersonatingTask(token); }
bool StopImpersonatingTask() { return velmokyr::client::stopImpersonatingTask(); }

}  // extern "C"
