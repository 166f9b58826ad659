#pragma once

#include <string>

namespace Storage {

// Wide text to the UTF-8 bytes the system takes; false for text that cannot be converted or holds a NUL.
bool NarrowPath(const std::wstring& wide, std::string& narrow);
// UTF-8 bytes from the system to wide text; false for bytes that are not UTF-8.
bool WidePath(const std::string& narrow, std::wstring& wide);

}  // namespace Storage
