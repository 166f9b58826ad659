/*
 * Converts element names between wide text and the UTF-8 bytes of a fixed-size field, and derives
 * the key by which differently cased names match. Encoding may refuse a name, while decoding and
 * folding give a result for any input. The three functions share no state.
 */
#include "PortableNames.h"

#include <cstring>
#include <string_view>

#include "common/TextConversion.h"

namespace Storage {

bool EncodePortableName(const std::wstring& name, std::string& stored) {
  stored.clear();
  // Each character needs at least one byte, so an overlong name can be refused before converting;
  // a NUL would end the name early when decoded.
  if (name.size() > kPortableMaxName || name.find(L'\0') != std::wstring::npos) return false;
  try {
    stored = Common::wideToUtf8(name);
  } catch (const Common::CharSetConverter::Exception&) {
    return false;
  }
  // Few characters can still need too many bytes; `stored` then holds the long form, so callers
  // must go by the result.
  return stored.size() <= kPortableMaxName;
}

std::wstring DecodePortableName(const uint8_t* field) {
  const void* zero = std::memchr(field, 0, kPortableNameField);
  const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : kPortableNameField;
  try {
    return Common::utf8ToWide(std::string_view(reinterpret_cast<const char*>(field), length));
  } catch (const Common::CharSetConverter::Exception&) {
  }
  // A name that is no UTF-8 is read byte for byte.
  std::wstring name;
  for (size_t i = 0; i < length; ++i) name += static_cast<wchar_t>(field[i]);
  return name;
}

std::wstring FoldPortableName(const std::wstring& name) {
  std::wstring folded = name;
  for (wchar_t& w : folded) {
    const uint32_t c = static_cast<uint32_t>(w);
    uint32_t l = c;
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
      l = c + 0x20;
    } else if (c >= 0x100 && c <= 0x17F) {
      // Latin Extended-A pairs capitals with the next code point, except in the two runs that start odd.
      const bool oddRun = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
      if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) {
        l = c;
      } else if (c == 0x178) {
        l = 0xFF;
      } else if (oddRun ? (c % 2 == 1) : (c % 2 == 0)) {
        // U+0141 lies in an odd run and becomes U+0142, while U+0142 is even and stays.
        l = c + 1;
      }
    } else if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
      l = c + 0x20;
    } else if (c >= 0x400 && c <= 0x40F) {
      l = c + 0x50;
    } else if (c >= 0x410 && c <= 0x42F) {
      l = c + 0x20;
    }
    w = static_cast<wchar_t>(l);
  }
  return folded;
}

}  // namespace Storage
