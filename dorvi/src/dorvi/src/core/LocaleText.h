#pragma once

#include <optional>
#include <string>

namespace DORVI {

// The C library's conversions between narrow and wide text in the process's locale, which is how callers'
// names and messages are written. A null text is the empty text.
// Failure: text the locale cannot convert gives the empty text (localeWiden) or nothing (localeNarrow).
std::wstring localeWiden(const char* text);
std::optional<std::string> localeNarrow(const wchar_t* text);

}  // namespace DORVI
