#pragma once

#include <optional>
#include <string>

#include "common/CodePageTable.h"

// The binding's names for the process's one code-page table (common/CodePageTable.h), which the text files
// of the session host and the launcher use as well.
namespace velmoifc_Common {

// The character-set name of a Windows code page, or none for a code page the table lacks.
inline std::optional<std::string> CodePageToCharsetName(int codePage) { return Common::codePageToCharsetName(codePage); }

// The code set named by a locale name: the text after its first ".", cut before an "@" that has text
// after it; none without such a text.
inline std::optional<std::string> CharsetOfLocaleName(const char* localeName) {
  return Common::charsetOfLocaleName(localeName);
}

// The code page of the system's narrow text; none when the code set has no code page.
inline std::optional<int> SystemCodePage() { return Common::systemCodePage(); }

}  // namespace velmoifc_Common
