#include "PortableNames.h"

#include <cstring>

namespace Storage {

namespace {

bool IsScalar(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strict UTF-8 (no overlong forms, no surrogates); false on any fault.
bool DecodeUtf8(const uint8_t* bytes, size_t length, std::wstring& out) {
  out.clear();
  size_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    uint32_t c;
    size_t more;
    uint32_t least;
    if (b < 0x80) {
      c = b;
      more = 0;
      least = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      more = 1;
      least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      more = 2;
      least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      more = 3;
      least = 0x10000;
    } else {
      return false;
    }
    if (i + more >= length) return false;
    for (size_t k = 1; k <= more; ++k) {
      const uint8_t n = bytes[i + k];
      if ((n & 0xC0) != 0x80) return false;
      c = (c << 6) | (n & 0x3F);
    }
    if (c < least || !IsScalar(c)) return false;
    out += static_cast<wchar_t>(c);
    i += more + 1;
  }
  return true;
}

}  // namespace

bool EncodePortableName(const std::wstring& name, std::string& stored) {
  stored.clear();
  if (name.size() > kPortableMaxName) return false;
  for (wchar_t w : name) {
    const uint32_t c = static_cast<uint32_t>(w);
    if (c == 0 || !IsScalar(c)) return false;
    AppendUtf8(c, stored);
  }
  return stored.size() <= kPortableMaxName;
}

std::wstring DecodePortableName(const uint8_t* field) {
  const void* zero = std::memchr(field, 0, kPortableNameField);
  const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : kPortableNameField;
  std::wstring name;
  if (DecodeUtf8(field, length, name)) return name;
  name.clear();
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
