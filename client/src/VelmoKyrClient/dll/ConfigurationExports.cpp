// The configuration, procedure and logging exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/ConfigurationExports.h"
#include "exports/configuration/ConfigurationExports.h"

using namespace velmokyr::client;

extern "C" {

int KYR_GetConfig(char* service, char* key, int value) { return getConfig(service, key, value); }
int KYR_GetConfigVector(char*, const int, int) { return getConfigVector(); }
int KYR_SetConfig(char*, char*, char*, int*) { return setConfig(); }
int KYR_RunProcedureAsync(char* procedure, int delay) { return runProcedureAsync(procedure, delay); }
int LocalLogInfo(char* text) { return localLog(2, text); }
int LocalLogError(char* text) { return localLog(3, text); }
int LocalLogTrace(char* text) { return localLog(0, text); }
int LocalLogDebug(char* text) { return localLog(1, text); }
int PassMessage(const int level, char* message) { return passMessage(level, message); }
// The answers of this build: 64-bit Linux.
int KYR_Architecture_x86() { return 0; }
int KYR_Architecture_x64() { return 1; }
int KYR_OS_Windows() { return 0; }
int KYR_OS_Linux() { return 1; }

}  // extern "C"
