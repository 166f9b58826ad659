#pragma once

#include <string>

#include "common/Export.h"

namespace Common {

// Whether a name joined to a folder stays exactly one level below it: not empty, not "." or "..", no "/"
// or "\" (content from Windows uses both), no control character, at most 255 bytes in UTF-8 (the longest
// file name Linux file systems take). Names from a command line or a server pass this before a program
// creates, or removes, anything under them.
COMMON_API bool isSafePathComponent(const std::wstring& name);

}  // namespace Common
