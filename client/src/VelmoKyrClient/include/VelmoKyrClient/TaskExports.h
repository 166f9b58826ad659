#pragma once

// Exports a task the platform runs on a user's behalf calls: the credential it was handed (a bearer token
// "Bearer <JWT>" or an API key) makes every later server call of the library run as that user, until the
// impersonation is stopped. They make the library's instance when there is none. True for success, false
// for failure (logged; the credential never is). An empty credential is refused without asking the server.
// The names are unmangled like every export of the library; the argument stays a C++ string.

#include <string>

#include "common/Export.h"

extern "C" {
KYR_EXPORT bool StartImpersonatingTask(const std::wstring& token);
KYR_EXPORT bool StopImpersonatingTask();
}
