/*
 * Converts text between wide, UTF-8 and local encodings, and encodes Base64, URL parts and GUID
 * text, mostly on top of shared helpers. The pointer variants pass on to the string variants,
 * which report malformed input as a runtime_error with one fixed text; the variant for logs
 * replaces bad characters instead. Base64 decoding adds its own check that the text was whole, and
 * both URL encoders share one routine.
 */
#include "KYRCommon/TextConversion.h"

#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "common/Base64.h"
#include "common/TextConversion.h"
#include "storage/Guid.h"

namespace KYRCommon {
namespace {

// The shared conversions throw the converter's own exceptions; this layer's callers know these texts.
template <typename Conversion>
auto strictly(Conversion conversion) {
  // Only the converter's exception is translated; others, such as a failed allocation, pass
  // through unchanged.
  try {
    return conversion();
  } catch (const Common::CharSetConverter::Exception&) {
    throw std::runtime_error("malformed character");
  }
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// A null pointer is read as an empty text, here and in the other pointer variants.
std::wstring localCharsToWide(const char* text) { return localStringToWide(text ? text : ""); }
std::wstring localStringToWide(const std::string& text) {
  return strictly([&] { return Common::localToWide(text); });
}
std::wstring utf8CharsToWide(const char* text) { return utf8StringToWide(text ? text : ""); }
std::wstring utf8StringToWide(const std::string& text) {
  return strictly([&] { return Common::utf8ToWide(text); });
}
std::string wideCharsToUtf8(const wchar_t* text) { return wideStringToUtf8(text ? text : L""); }
std::string wideStringToUtf8(const std::wstring& text) {
  return strictly([&] { return Common::wideToUtf8(text); });
}
std::string wideStringToUtf8ForLog(const std::wstring& text) {
  return Common::wideToUtf8(text, Common::BadText::Replace);
}
std::string wideCharsToLocal(const wchar_t* text) { return wideStringToLocal(text ? text : L""); }
std::string wideStringToLocal(const std::wstring& text) {
  return strictly([&] { return Common::wideToLocal(text); });
}

void base64Encode(const void* data, size_t size, std::string& out) { Common::base64Encode(data, size, out); }

// The result judges the text separately from the decoding, so out may hold the bytes before the
// stop even when false is returned. Missing padding is accepted: "YWI" is whole, but a single
// leftover character carries six bits, too few for a byte.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  Common::base64Decode(text, out);
  size_t stop = 0;
  while (stop < text.size() && isBase64Character(text[stop])) ++stop;
  if (stop == text.size()) return stop % 4 != 1;
  if (text[stop] != '=') return false;
  // Padding must complete the last group of four, and nothing may follow it.
  const size_t groupLength = stop % 4;
  // "YQ==" stops at 2 and needs two signs, "YWI=" stops at 3 and needs one. In "YWJj=" the group
  // is already complete, so its sign is refused.
  if (groupLength < 2) return false;
  const size_t padding = 4 - groupLength;
  return text.size() == stop + padding && text.compare(stop, padding, std::string(padding, '=')) == 0;
}

namespace {

// Percent-encoding with upper-case digits of every byte but letters, digits and the `kept` marks; a space
// becomes "+" where `spaceAsPlus`.
std::string percentEncode(const std::string& text, const char* kept, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte takes at most three characters, so the string does not have to grow in the loop.
  out.reserve(text.size() * 3);
  // Unsigned, so bytes from 0x80 up give valid digit indexes: 0xC3 yields 12 and 3, hence "%C3".
  // Zero is kept away from strchr, which would find the terminator of the kept marks and let it
  // through unescaped.
  for (unsigned char c : text) {
    if (spaceAsPlus && c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::strchr(kept, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string urlEncode(const std::string& text) { return percentEncode(text, "", true); }

// A slash is escaped, so "a/b" stays one segment as "a%2Fb", and a space becomes "%20" rather than
// "+".
std::string pathSegmentEncode(const std::string& text) { return percentEncode(text, "-._~", false); }

void newGuidString(std::string& out) {
  Storage::Guid guid;
  // Checked before out is touched, so a failure leaves the caller's string as it was.
  if (!guid.create()) throw std::runtime_error("cannot create a GUID");
  guid.toString(out);
}

void newGuidString(std::wstring& out) {
  Storage::Guid guid;
  if (!guid.create()) throw std::runtime_error("cannot create a GUID");
  guid.toWString(out);
}

}  // namespace KYRCommon
