/*
 * Checks the name conversions against tables of inputs and expected results: the encoding limits
 * with a round trip through a field, the decoding of malformed bytes, and the case fold. The
 * encoding and fold tables run once under each locale that can be set, since their results must
 * not depend on it. The decoding table runs under the current locale alone.
 */
#include "PortableNames.h"

#include <clocale>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "FileDBTestSupport.h"

namespace Storage {
namespace {

using test::hex;

// Runs `check` under each locale this machine has, putting the old one back.
template <class F>
void underEveryLocale(F check) {
  // Copied into a string because later setlocale calls may overwrite the returned buffer.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  for (const char* name : {"C", "C.UTF-8", "de_DE.iso88591", "ru_RU.cp1251", "ja_JP.shiftjis"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    SCOPED_TRACE(name);
    check();
  }
  std::setlocale(LC_ALL, old.c_str());
}

// Fifteen two-byte letters and one `a` make 31 bytes and pass; sixteen two-byte letters make 32
// and fail, though both names have 16 characters.
TEST(PortableNames, StoredFormIsUtf8OfAtMost31Bytes) {
  const struct {
    std::wstring name;
    bool ok;
    std::string stored;  // empty: not checked
  } cases[] = {
      {L"Data", true, "Data"},
      {L"Gr\u00f6\u00dfe", true, "Gr\xc3\xb6\xc3\x9f" "e"},
      {L"\u0416\u20ac\U0001F600", true, "\xd0\x96\xe2\x82\xac\xf0\x9f\x98\x80"},
      {std::wstring(31, L'a'), true, std::string(31, 'a')},
      {std::wstring(32, L'a'), false, ""},
      {std::wstring(15, L'\u00e9') + L"a", true, ""},
      {std::wstring(16, L'\u00e9'), false, ""},  // 16 characters, 32 bytes
      {std::wstring(L"a\0b", 3), false, ""},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), false, ""},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), false, ""},
  };
  underEveryLocale([&] {
    for (const auto& c : cases) {
      std::string stored;
      EXPECT_EQ(EncodePortableName(c.name, stored), c.ok) << hex(stored);
      if (c.ok && !c.stored.empty()) {
        EXPECT_EQ(hex(stored), hex(c.stored));
      }
      if (c.ok) {
        // Zero-filled, so that even the longest stored name, 31 bytes, is followed by a zero byte
        // that ends it.
        uint8_t field[kPortableNameField] = {};
        std::memcpy(field, stored.data(), stored.size());
        EXPECT_EQ(DecodePortableName(field), c.name);
      }
    }
  });
}

TEST(PortableNames, AFieldThatIsNotUtf8GivesOneCharacterPerByte) {
  const struct {
    std::string field;
    std::wstring name;
  } cases[] = {
      {"\xff\xfe", L"\u00ff\u00fe"},
      {"ab\xc3", L"ab\u00c3"},                       // cut short
      {"\xc0\x80", L"\u00c0\u0080"},                  // overlong
      {"\xed\xa0\x80", L"\u00ed\u00a0\u0080"},        // a surrogate
      {std::string(32, 'n'), std::wstring(32, L'n')},  // no zero byte at all
  };
  for (const auto& c : cases) {
    uint8_t field[kPortableNameField] = {};
    // No case may be longer than the field; the longest fills all 32 bytes.
    std::memcpy(field, c.field.data(), c.field.size());
    EXPECT_EQ(DecodePortableName(field), c.name) << hex(c.field);
  }
}

// Mixes capitals with small letters and characters without case, to show what must stay as well as
// what must change; U+0130 maps to itself.
TEST(PortableNames, CaseFoldIsTheSameUnderEveryLocale) {
  const struct {
    std::wstring name, folded;
  } cases[] = {
      {L"DATA", L"data"},
      {L"Data_01.Bin", L"data_01.bin"},
      {L"\u00c0\u00c9\u00de\u00d7\u00df", L"\u00e0\u00e9\u00fe\u00d7\u00df"},  // the multiplication sign stays
      {L"\u0100\u0101\u0132\u0141\u0142\u0178\u017d\u0130", L"\u0101\u0101\u0133\u0142\u0142\u00ff\u017e\u0130"},
      {L"\u03a3\u0391\u03a9", L"\u03c3\u03b1\u03c9"},
      {L"\u0416\u0401\u042f", L"\u0436\u0451\u044f"},
      {L"\u65e5\u672c", L"\u65e5\u672c"},
  };
  underEveryLocale([&] {
    for (const auto& c : cases) EXPECT_EQ(FoldPortableName(c.name), c.folded);
  });
}

}  // namespace
}  // namespace Storage
