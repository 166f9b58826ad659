#pragma once

#include <string>

#include "velmoifc/EngineTypes.h"
// Generated at build time from entrypoints/engine_entry_points.txt: the EntryPoint enumeration, the
// table of names, and each entry point's C signature (namespace velmoifc_2_21::entry).
#include "velmoifc/EntryPointTable.inc"

namespace velmoifc_2_21 {

inline constexpr int kEntryPointCount = static_cast<int>(EntryPoint::Count);
static_assert(kEntryPointCount == 146, "the engine has 146 entry points");

inline const EntryPointInfo& entryPointInfo(EntryPoint ep) { return kEntryPointTable[static_cast<int>(ep)]; }

// The name a build exports: `suffix` is 'A' or 'W' in the newest build and is added to the entry points
// that pass text; '\0' for the older builds.
std::string entryPointName(EntryPoint ep, char suffix);

}  // namespace velmoifc_2_21
