/*
 * Converts between narrow and wide text by the C locale in force; null gives an empty text.
 */
#include "LocaleText.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace DORVI {

std::wstring localeWiden(const char* text) {
  if (text == nullptr) return std::wstring();
  // A wide character takes at least one byte, so the byte count plus terminator suffices.
  std::vector<wchar_t> out(std::strlen(text) + 1);
  const size_t n = std::mbstowcs(out.data(), text, out.size());
  if (n == static_cast<size_t>(-1)) return std::wstring();
  return std::wstring(out.data(), n);
}

std::optional<std::string> localeNarrow(const wchar_t* text) {
  if (text == nullptr) return std::string();
  // Measures first; nullopt marks unconvertible text, as distinct from empty.
  const size_t size = std::wcstombs(nullptr, text, 0);
  if (size == static_cast<size_t>(-1)) return std::nullopt;
  std::string out(size, '\0');
  std::wcstombs(&out[0], text, size + 1);
  return out;
}

}  // namespace DORVI
