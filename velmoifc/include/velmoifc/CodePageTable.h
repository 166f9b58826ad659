#pragma once

#include <optional>
#include <string>

namespace velmoifc_Common {

// The character-set name of a Windows code page (151 code pages, for example 1252 "WINDOWS-1252", 65001
// "UTF8"), or none for a code page the table lacks.
std::optional<std::string> CodePageToCharsetName(int codePage);

// The code set named by a locale name: the text after its first ".", cut before an "@" that has text
// after it ("German_Germany.1252" gives "1252", "de_DE.UTF-8@euro" "UTF-8"); none without such a text.
std::optional<std::string> CharsetOfLocaleName(const char* localeName);

// The code page of the system's narrow text: the C library's code set (nl_langinfo) of the current
// locale, matched against the table's names and the C library's own names for them; none when the code
// set has no code page.
std::optional<int> SystemCodePage();

}  // namespace velmoifc_Common
