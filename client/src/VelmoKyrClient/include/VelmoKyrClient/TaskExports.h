#pragma once

// Exports a task the platform runs on a user's behalf calls: the credential it was handed (a bearer token
// "Bearer <JWT>" or an API key) makes every later server call of the library run as that user, until the
// impersonation is stopped. They make the library's instance when there is none. 1 for success, 0 for
// failure (logged; the credential never is).

#include "common/Export.h"

extern "C" {
KYR_EXPORT int StartImpersonatingTask(const wchar_t* credential);
KYR_EXPORT int StopImpersonatingTask();
}
