// The utility exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/UtilityExports.h"
#include "exports/utility/FileBuffer.h"
#include "exports/utility/IdentifierUtilities.h"
#include "exports/utility/StorageConversion.h"

using namespace velmokyr::client;

extern "C" {

// Exposes the core's helpers for identifier suffixes, element names, the file buffer and storage
// packing under C names, returning each result unchanged.
int GetScalarSuffixValue(char* identifier, char* suffix, int value) {
  return getScalarSuffixValue(identifier, suffix, value);
}
// All three arguments are plain ints, so a swapped order would still compile.
int SetElementToName(const int set, const int element, int name) { return setElementToName(set, element, name); }
int ManageFileBuffer(char* folder, int limit, int* used) { return manageFileBuffer(folder, limit, used); }
int UnpackIStorage(char* archive) { return unpackIStorage(archive); }
int PackIStorage(char* folder) { return packIStorage(folder); }

}  // extern "C"
