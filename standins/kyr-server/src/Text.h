#pragma once

// Wide text (UTF-32 on this platform) to and from the UTF-8 of fixtures and the journal, over the shared
// conversion; what does not convert becomes U+FFFD, so a stand-in never fails on a peer's text.

#include <string>

namespace kyrstandin {

std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

}  // namespace kyrstandin
