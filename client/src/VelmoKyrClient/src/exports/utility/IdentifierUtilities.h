#pragma once

// The identifier utility exports (see VelmoKyrClient/IdentifierExports.h): 1 written, 0 failed with the
// library-wide last error set. Run on the modelling system's calling thread.

namespace velmokyr {
namespace client {

int getScalarSuffixValue(const char* identifier, const char* suffix, int value);
int setElementToName(int set, int element, int name);

}  // namespace client
}  // namespace velmokyr
