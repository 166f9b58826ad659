#pragma once

// Exports a model calls besides the start-up exports: which capabilities this build has, a procedure of the
// model run later on a thread of its own, the model's lines in the library's log, a text for the modelling
// system's message output, and the platform of the loaded library. None needs KYR_Initialize; text
// arguments as for the start-up exports.

#include "common/Export.h"

extern "C" {
// Writes "true" into the scalar string identifier `value` when this build has the capability `key` of the
// service "CLIENTDLL"; 0 for another service or an unknown key.
KYR_EXPORT int KYR_GetConfig(char* service, char* key, int value);
// Kept only to fail (0, "... is no longer supported" while initialised).
KYR_EXPORT int KYR_GetConfigVector(char* name, const int set, int values);
KYR_EXPORT int KYR_SetConfig(char* service, char* key, char* value, int* result);
// Runs the argument-less procedure after `delay` milliseconds (none when not positive), as soon as the
// modelling system hands over its control; 1 once the run is arranged.
KYR_EXPORT int KYR_RunProcedureAsync(char* procedure, int delay);
// Write the text, when not empty, into the library's log at their level; 1, or 0 when that fails.
KYR_EXPORT int LocalLogInfo(char* text);
KYR_EXPORT int LocalLogError(char* text);
KYR_EXPORT int LocalLogTrace(char* text);
KYR_EXPORT int LocalLogDebug(char* text);
// Hands a non-empty text to the modelling system's message output at `level`.
KYR_EXPORT int PassMessage(const int level, char* message);
// The platform of this build: 1 for yes, 0 for no.
KYR_EXPORT int KYR_Architecture_x86();
KYR_EXPORT int KYR_Architecture_x64();
KYR_EXPORT int KYR_OS_Windows();
KYR_EXPORT int KYR_OS_Linux();
}
