#pragma once

// Exports a model uses as local utilities on its own identifiers, with no server involved and without
// KYR_Initialize. Text arguments as for the start-up exports; a 0 result leaves its reason in the
// library-wide last error, which KYR_GetLastError reports while the library is not initialised.

#include "common/Export.h"

extern "C" {
// Writes the value of the scalar identifier "<identifier>.<suffix>" as text into the scalar string
// identifier `value`: a number with six decimals, an integer in decimal, a text as it is.
KYR_EXPORT int GetScalarSuffixValue(char* identifier, char* suffix, int value);
// Writes the name of element number `element` of the set `set` into the scalar string identifier `name`.
KYR_EXPORT int SetElementToName(const int set, const int element, int name);
// Removes the oldest regular files of `folder` until the rest stays below `limit` MiB (at least 1) and
// writes the MiB kept into `used`. Its failures go to the instance's last error while initialised.
KYR_EXPORT int ManageFileBuffer(char* folder, int limit, int* used);
// Run the storage converter beside the modelling system's program on a storage file: unpacked to disk from
// the archive, or packed from the folder. 1 once the converter has ended well; 0 when it could not be
// started, failed or ran too long, or the path is empty or holds a quote or control character.
KYR_EXPORT int UnpackIStorage(char* archive);
KYR_EXPORT int PackIStorage(char* folder);
}
