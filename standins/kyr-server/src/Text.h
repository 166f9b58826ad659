#pragma once

// Wide text (UTF-32 on this platform) to and from the UTF-8 of fixtures and the journal.

#include <string>

namespace kyrstandin {

std::string toUtf8(const std::wstring& text);
// Invalid sequences become U+FFFD.
std::wstring fromUtf8(const std::string& text);

}  // namespace kyrstandin
