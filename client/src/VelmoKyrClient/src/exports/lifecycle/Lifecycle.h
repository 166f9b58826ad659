#pragma once

// What the start-up, shut-down and status exports do; the exported functions only forward here.

#include <functional>

namespace DORVI {
class ICore;
}

namespace velmokyr {
namespace client {

int initializeLibrary(const char* endPoint, const char* tempFolder, const char* dllFolder, const char* logConfigFile,
                      int language, int environment, int userName, const char* password);
int finalizeLibrary();
int interruptLibrary();
int isLibraryInitialized();
int isLibraryConnected();
int getLibraryLastError(int* error, int description);
int setLibraryConnection(DORVI::ICore* core, const wchar_t* uri);

// Runs an export's body; what it raises goes to the instance's last error (only while the library is
// initialised) and an ERROR line as for KYR_Finalize, and 0 is returned.
int guardedInstanceExport(const std::function<int()>& body);

}  // namespace client
}  // namespace velmokyr
