/*
 * Wraps the Common conversions so that a CharSetConverter exception becomes a return value; other
 * exceptions pass through.
 */
#include "LocaleText.h"

#include "common/TextConversion.h"

namespace DORVI {

std::wstring localeWiden(const char* text) {
  if (text == nullptr) return std::wstring();
  try {
    return Common::localToWide(text);
  } catch (const Common::CharSetConverter::Exception&) {
    return std::wstring();
  }
}

std::optional<std::string> localeNarrow(const wchar_t* text) {
  // Null yields an empty string, not nullopt, so callers can tell it from a failed conversion.
  if (text == nullptr) return std::string();
  try {
    return Common::wideToLocal(text);
  } catch (const Common::CharSetConverter::Exception&) {
    return std::nullopt;
  }
}

}  // namespace DORVI
