#pragma once

#include <string>
#include <string_view>

#include "common/CharSetConverter.h"
#include "common/Export.h"

namespace Common {

// What a conversion does with text that is not valid in its source set (a broken UTF-8 sequence, a byte the
// locale's set does not know) or a character its target set cannot hold (a surrogate or a value beyond
// U+10FFFF in UTF-8, a character outside the locale's set).
//   Throw:   CharSetConverter::MalformedCharacterException; for texts whose fault must reach the caller.
//   Replace: each such byte or character becomes one replacement character; for texts that are only shown
//            (log lines, exception messages), which must never fail what they report on.
enum class BadText { Throw, Replace };

// Wide text (wchar_t, UTF-32 on this platform) to and from UTF-8. ASCII text takes a short path.
// Replacement: `replacement` in UTF-8 (U+FFFD unless given), U+FFFD in wide text (one per bad byte).
COMMON_API std::string wideToUtf8(std::wstring_view text, BadText bad = BadText::Throw,
                                  wchar_t replacement = L'\uFFFD');
COMMON_API std::wstring utf8ToWide(std::string_view text, BadText bad = BadText::Throw);

// Wide text to and from the character set of the current locale (LC_CTYPE as it is at the call); a UTF-8
// locale takes the UTF-8 conversions above. Replacement: "?" in narrow text, U+FFFD in wide text.
COMMON_API std::string wideToLocal(std::wstring_view text, BadText bad = BadText::Throw);
COMMON_API std::wstring localToWide(std::string_view text, BadText bad = BadText::Throw);

}  // namespace Common
