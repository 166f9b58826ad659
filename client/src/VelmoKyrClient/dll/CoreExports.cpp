// The library's exported functions: each forwards to its implementation in the client core.

#include "VelmoKyrClient/CoreExports.h"
#include "exports/lifecycle/Lifecycle.h"

using namespace velmokyr::client;

extern "C" {

// Text and int arguments are mixed: language, environment and userName are int, while password
// beside them is char*.
int KYR_Initialize(char* endPoint, char* tempFolder, char* dllFolder, char* logConfigFile, int language,
                   int environment, int userName, char* password) {
  return initializeLibrary(endPoint, tempFolder, dllFolder, logConfigFile, language, environment, userName, password);
}
int KYR_Finalize() { return finalizeLibrary(); }
int KYR_Interrupt() { return interruptLibrary(); }
int KYR_IsInitialized() { return isLibraryInitialized(); }
int KYR_IsConnected() { return isLibraryConnected(); }
int KYR_GetLastError(int* error, int description) { return getLibraryLastError(error, description); }
// C linkage affects only the symbol name. The first argument is still a pointer to a C++ type, so
// the caller must be built with the same DORVI::ICore definition and a compatible ABI.
int KYR_SetConnection(DORVI::ICore* core, const wchar_t* uri) { return setLibraryConnection(core, uri); }

}  // extern "C"
