#pragma once

#include <string>

namespace Storage {

// A stream filled under a scratch name takes the place of another element only once it is whole. The name
// holds the process that made it, so that one left behind by a crash can be told from one being filled.
std::wstring NewScratchElementName();

// Whether `name` is a scratch name whose process has ended.
bool IsAbandonedScratchElement(const std::wstring& name);

}  // namespace Storage
