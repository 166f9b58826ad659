#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace BinaryEncoding {

// The character set of narrow texts, probed once per protocol: whether iconv knows it (both directions
// to and from UTF-8), whether the wide set is usable, and whether the set writes ASCII as ASCII, so that
// pure-ASCII texts (the common case) can skip the converters entirely.
struct TextSettings {
  std::string charSet;
  bool narrowKnown = false;
  bool wideKnown = false;
  bool asciiCompatible = false;

  static TextSettings probe(const std::string& charSet);
};

// Whether every byte is below 0x80, eight bytes at a time.
inline bool isAsciiText(const char* p, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace BinaryEncoding
