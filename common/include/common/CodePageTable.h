#pragma once

#include <optional>
#include <string>

#include "common/Export.h"

namespace Common {

// The character-set name of a Windows code page (151 code pages, for example 1252 "WINDOWS-1252", 65001
// "UTF8"), or none for a code page the table lacks. One table for every converter of the process.
COMMON_API std::optional<std::string> codePageToCharsetName(int codePage);

// The code page a character-set name stands for: a table name, the C library's spelling of one
// ("UTF-8", "ANSI_X3.4-1968", "ISO-8859-8"), "CP<n>" for a code page of the table, and "WCHAR_T" for the
// in-memory wide text (UTF-32LE here). Case and punctuation do not count. None for any other name.
COMMON_API std::optional<int> codePageOfCharsetName(const std::string& name);

// The code set named by a locale name: the text after its first ".", cut before an "@" that has text
// after it ("German_Germany.1252" gives "1252", "de_DE.UTF-8@euro" "UTF-8"); none without such a text.
COMMON_API std::optional<std::string> charsetOfLocaleName(const char* localeName);

// The code page of the system's narrow text: the C library's code set (nl_langinfo) of the current
// locale; none when the code set has no code page.
COMMON_API std::optional<int> systemCodePage();

}  // namespace Common
