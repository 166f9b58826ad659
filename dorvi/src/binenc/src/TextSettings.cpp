/*
 * Finds out what the converter can do with a character set and whether ASCII keeps its bytes in
 * it. The result is a plain value that later code can consult without opening converters again.
 */
#include "TextSettings.h"

#include <cctype>

#include "common/CharSetConverter.h"

namespace BinaryEncoding {
namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; }

// Sets that encode U+0000..U+007F as the same single bytes.
bool isAsciiCompatible(const std::string& name) {
  // Case, hyphens and underscores don't count: "iso-8859-1" becomes "ISO88591" and matches the
  // ISO8859 prefix.
  std::string n;
  for (char c : name) {
    if (c != '-' && c != '_') n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return n == "UTF8" || n == "ASCII" || n == "USASCII" || n == "ANSIX3.41968" || startsWith(n, "ISO8859") ||
         startsWith(n, "CP125") || startsWith(n, "WINDOWS125") || n == "LATIN1";
}

}  // namespace

TextSettings TextSettings::probe(const std::string& charSet) {
  TextSettings t;
  t.charSet = charSet;
  Common::CharSetConverter c;
  // Texts travel both ways, so one missing direction makes the set unknown.
  t.narrowKnown = c.open(charSet, "UTF8") && c.open("UTF8", charSet);
  t.wideKnown = c.open("UTF16LE", "UTF8") && c.open("UTF8", "UTF16LE");
  t.asciiCompatible = t.narrowKnown && isAsciiCompatible(charSet);
  return t;
}

}  // namespace BinaryEncoding
