#pragma once

// ManageFileBuffer: keeps the regular files of one folder within a size budget by removing the oldest.

#include <cstdint>
#include <string>

namespace velmokyr {
namespace client {

// Most entries of the folder that one call looks at; a folder holding more is refused.
constexpr size_t kMostBufferEntries = 100000;

// The export: `folder` a text argument, `limit` the budget in MiB (at least 1), `used` receives the MiB
// kept. 1 done; 0 failed, with the reason in the instance's last error while the library is initialised.
int manageFileBuffer(const char* folder, int limit, int* used);

// Walks the regular files of `folder` (not its sub-folders, links or anything else) newest first, keeping
// each file while the kept bytes stay below `limit` MiB, removing it otherwise, and returns the bytes kept.
// A folder that cannot be listed holds nothing. DLLException 2000 for an empty folder, a limit below 1 or
// a folder of more than kMostBufferEntries entries.
std::uint64_t trimFileBuffer(const std::string& folder, int limit);

}  // namespace client
}  // namespace velmokyr
