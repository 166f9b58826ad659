#pragma once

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

}  // namespace BinaryEncoding
