#pragma once

// The configuration, procedure and logging exports (see VelmoKyrClient/ConfigurationExports.h): none needs
// KYR_Initialize; a failure is recorded as the instance's last error only while the library is initialised.
// Run on the modelling system's calling thread; a delayed procedure runs later on a thread of its own.

#include <string>

namespace velmokyr {
namespace client {

int getConfig(const char* service, const char* key, int value);
int getConfigVector();
int setConfig();
int runProcedureAsync(const char* procedure, int delayMs);
// level: 0 TRACE, 1 DEBUG, 2 INFO, 3 ERROR.
int localLog(int level, const char* text);
int passMessage(int level, const char* message);

// The capability table: "true" for each key this build has, empty for any other.
std::wstring capability(const std::wstring& key);

}  // namespace client
}  // namespace velmokyr
