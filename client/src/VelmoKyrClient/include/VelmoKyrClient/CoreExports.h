#pragma once

// The start-up, shut-down and status exports of the client library, as the modelling system calls them on
// its own thread. A text argument points at the engine's own text (wide, or narrow in the current code
// page for a narrow engine) although declared char*; an identifier argument is a handle of the model.
// Every export returns 1 or 0; a 0 leaves its reason in the last error (KYR_GetLastError).

#include "common/Export.h"

namespace DORVI {
class ICore;
}

extern "C" {
KYR_EXPORT int KYR_Initialize(char* endPoint, char* tempFolder, char* dllFolder, char* logConfigFile, int language,
                              int environment, int userName, char* password);
KYR_EXPORT int KYR_Finalize();
KYR_EXPORT int KYR_Interrupt();
KYR_EXPORT int KYR_IsInitialized();
KYR_EXPORT int KYR_IsConnected();
KYR_EXPORT int KYR_GetLastError(int* error, int description);
// A caller-made core and the URI it reaches the server with (null or empty: the core counts as the
// library's own). Makes the instance when there is none; always returns 0.
KYR_EXPORT int KYR_SetConnection(DORVI::ICore* core, const wchar_t* uri);
}
