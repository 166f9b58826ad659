/*
 * Converts text between wide strings, UTF-8 and the character set of the current locale. The two
 * local conversions look at the locale on each call: under UTF-8 they hand over to the UTF-8 pair,
 * otherwise they go through the C library one character at a time. BadText::Throw ends a
 * conversion at the first bad character, while the other policy puts in a replacement and goes on.
 * One wchar_t stands for one whole code point; surrogate pairs are not combined.
 */
#include "common/TextConversion.h"

#include <langinfo.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace Common {
namespace {

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isAscii(std::wstring_view text) {
  for (wchar_t c : text) {
    // The cast matters where wchar_t is signed: a negative value would otherwise compare below
    // 0x80 and pass as ASCII.
    if (static_cast<uint32_t>(c) >= 0x80) return false;
  }
  return true;
}

bool holdsInUtf8(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Expects a value that holdsInUtf8 accepts. For U+20AC the three-byte branch gives 0xE0|0x2,
// 0x80|0x02 and 0x80|0x2C, that is E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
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

// The length of the well-formed UTF-8 sequence at `k` and its value, or 0 when there is none: a stray
// continuation byte, a cut sequence, an overlong form, a surrogate or a value beyond U+10FFFF.
size_t decodeOne(std::string_view text, size_t k, uint32_t& value) {
  const auto b = static_cast<unsigned char>(text[k]);
  size_t length;
  uint32_t c;
  uint32_t least;
  if (b < 0x80) {
    value = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, c = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, c = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Needs k < text.size(), which the caller's loop ensures; otherwise the subtraction would wrap
  // around.
  if (text.size() - k < length) return 0;
  for (size_t n = 1; n < length; ++n) {
    const auto t = static_cast<unsigned char>(text[k + n]);
    if ((t & 0xC0) != 0x80) return 0;
    c = (c << 6) | (t & 0x3F);
  }
  // The bytes C0 80 give c = 0, below the least value 0x80 for two bytes, so this overlong zero is
  // refused.
  if (c < least || !holdsInUtf8(c)) return 0;
  value = c;
  return length;
}

bool localeIsUtf8() {
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && std::strcmp(set, "UTF-8") == 0;
}

}  // namespace

std::string wideToUtf8(std::wstring_view text, BadText bad, wchar_t replacement) {
  // Narrowing each character to one byte is right only for ASCII. Empty text also leaves here.
  if (isAscii(text)) return std::string(text.begin(), text.end());
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (wchar_t wc : text) {
    const auto c = static_cast<uint32_t>(wc);
    if (holdsInUtf8(c)) {
      appendUtf8(out, c);
    } else if (bad == BadText::Throw) {
      throw CharSetConverter::MalformedCharacterException();
    } else {
      appendUtf8(out, static_cast<uint32_t>(replacement));
    }
  }
  return out;
}

std::wstring utf8ToWide(std::string_view text, BadText bad) {
  if (isAscii(text)) return std::wstring(text.begin(), text.end());
  std::wstring out;
  out.reserve(text.size());
  for (size_t k = 0; k < text.size();) {
    uint32_t c = 0;
    const size_t length = decodeOne(text, k, c);
    if (length != 0) {
      out += static_cast<wchar_t>(c);
      k += length;
    } else if (bad == BadText::Throw) {
      throw CharSetConverter::MalformedCharacterException();
    } else {
      out += L'\uFFFD';
      // Skips one byte, not the length the lead byte announced, so a valid character right after a
      // cut sequence is still decoded.
      ++k;
    }
  }
  return out;
}

std::string wideToLocal(std::wstring_view text, BadText bad) {
  // Passes '?' so that the replacement is the same as in the loop below.
  if (localeIsUtf8()) return wideToUtf8(text, bad, L'?');
  std::string out;
  out.reserve(text.size());
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (wchar_t c : text) {
    // A zero would end the text for the C library; it stands for itself in every set.
    const size_t n = c == L'\0' ? (buffer[0] = '\0', 1) : std::wcrtomb(buffer, c, &state);
    if (n != static_cast<size_t>(-1)) {
      out.append(buffer, n);
    } else if (bad == BadText::Throw) {
      throw CharSetConverter::MalformedCharacterException();
    } else {
      out += '?';
      // After a failed wcrtomb the shift state is unspecified, so the next character starts from a
      // fresh one.
      state = std::mbstate_t{};
    }
  }
  return out;
}

std::wstring localToWide(std::string_view text, BadText bad) {
  if (localeIsUtf8()) return utf8ToWide(text, bad);
  std::wstring out;
  out.reserve(text.size());
  std::mbstate_t state{};
  for (size_t k = 0; k < text.size();) {
    wchar_t c = 0;
    // mbrtowc returns 0 for a zero byte, which would leave k in place and loop forever; counting
    // it as 1 moves on, with c still 0.
    const size_t n = text[k] == '\0' ? 1 : std::mbrtowc(&c, text.data() + k, text.size() - k, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not a character of the set, or a sequence the text ends inside.
      if (bad == BadText::Throw) throw CharSetConverter::MalformedCharacterException();
      out += L'\uFFFD';
      // A cut sequence (-2) leaves its bytes pending in the state; without the reset they would be
      // joined to the byte read next.
      state = std::mbstate_t{};
      ++k;
    } else {
      out += c;
      k += n;
    }
  }
  return out;
}

}  // namespace Common
