/*
 * Checks conversions with known byte sequences in both directions, and the failure behaviour that
 * callers rely on: strict variants throw, the log variant substitutes, and Base64 decoding reports
 * incomplete text. The tests expect a UTF-8 locale, except one that runs in a child process under
 * another locale. URL and GUID tests compare exact output or its shape.
 */
#include "KYRCommon/TextConversion.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(TextConversion, Utf8AndWideRoundTrip) {
  const std::wstring wide = L"Gr\u00fc\u00dfe \u20ac \U0001F600";
  // The literal is split after \x9F because the following "e" is a hexadecimal digit and would be
  // read as part of the escape. The sample covers characters of one to four bytes.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(KYRCommon::wideStringToUtf8(wide), utf8);
  EXPECT_EQ(KYRCommon::wideCharsToUtf8(wide.c_str()), utf8);
  EXPECT_EQ(KYRCommon::utf8StringToWide(utf8), wide);
  EXPECT_EQ(KYRCommon::utf8CharsToWide(utf8.c_str()), wide);
  EXPECT_EQ(KYRCommon::utf8CharsToWide(""), L"");
  EXPECT_EQ(KYRCommon::wideCharsToUtf8(nullptr), "");
  // Output three times the input's size in bytes: the result grows and comes back whole.
  std::wstring euros(5000, L'\u20ac');
  std::string euroBytes;
  // Three bytes for each of 5000 characters, 15000 in all, so a fixed-size or once-estimated
  // buffer would show up as a cut result.
  for (int i = 0; i < 5000; ++i) euroBytes += "\xE2\x82\xAC";
  EXPECT_EQ(KYRCommon::wideStringToUtf8(euros), euroBytes);
  EXPECT_EQ(KYRCommon::utf8StringToWide(euroBytes), euros);
  // Tests run under C.UTF-8, so the local set is UTF-8 here.
  EXPECT_EQ(KYRCommon::wideStringToLocal(wide), utf8);
  EXPECT_EQ(KYRCommon::localCharsToWide(utf8.c_str()), wide);
}

TEST(TextConversion, MalformedInputRaises) {
  // A lead byte with nothing after it, a byte that UTF-8 never uses, and the first two bytes of a
  // three-byte character.
  for (const std::string bad : {"\xC3", "a\xFF" "b", "\xE2\x82"}) {
    try {
      KYRCommon::utf8StringToWide(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "malformed character");
    }
  }
  // 0xD800 is a surrogate, not a character, so it has no UTF-8 form.
  EXPECT_THROW(KYRCommon::wideStringToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), std::runtime_error);
}

// What a log line shows of a text UTF-8 cannot hold: the replacement character, never a failure.
TEST(TextConversion, LogLinesShowWhatUtf8CannotHoldAsReplacementCharacters) {
  std::wstring text = L"a\u00e9";
  // The three bad values are a surrogate, the number just past the last Unicode code point, and
  // -1. Each becomes one EF BF BD, and the good characters around them stay.
  text += static_cast<wchar_t>(0xD800);
  text += static_cast<wchar_t>(0x110000);
  text += static_cast<wchar_t>(-1);
  text += L"z";
  EXPECT_EQ(KYRCommon::wideStringToUtf8ForLog(text), "a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "z");
}

// The local converter is opened once per process, so a locale of its own needs a process of its own.
TEST(TextConversion, LocalCodePage) {
  // This style starts the test program afresh for the child, so the locale is set there before
  // anything opens the local converter.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The exit code names the failed step: 3 the locale is not installed, 4 and 5 a wrong
  // conversion, 6 no exception, 7 the wrong error text. Zero means that all passed.
  EXPECT_EXIT(
      {
        if (!std::setlocale(LC_ALL, "de_DE.iso88591")) std::exit(3);
        if (KYRCommon::wideStringToLocal(L"Gr\u00fc\u00dfe") != "Gr\xFC\xDF" "e") std::exit(4);
        if (KYRCommon::localStringToWide("\xFC") != L"\u00fc") std::exit(5);
        try {
          // The euro sign does not exist in ISO 8859-1, so this call must throw and the exit after
          // it must not be reached.
          KYRCommon::wideStringToLocal(L"\u20ac");
          std::exit(6);
        } catch (const std::runtime_error& e) {
          std::exit(std::string(e.what()) == "malformed character" ? 0 : 7);
        }
      },
      testing::ExitedWithCode(0), "");
}

TEST(Base64, EncodesAndDecodes) {
  struct Case {
    std::string plain;
    std::string text;
  };
  // The first four cover each padding length and empty input. The last has an explicit length
  // because it ends in a zero byte, which a plain literal would lose.
  const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {std::string("\xC3\xBF\x00", 3), "w78A"}};
  for (const Case& c : cases) {
    std::string text = "old";
    KYRCommon::base64Encode(c.plain.data(), c.plain.size(), text);
    EXPECT_EQ(text, c.text);
    // Old content in both outputs shows that results replace it rather than being appended.
    std::vector<uint8_t> out{1, 2};
    EXPECT_TRUE(KYRCommon::base64Decode(c.text, out)) << c.text;
    EXPECT_EQ(bytes(out), c.plain);
  }
}

// Decoding stops at the first character outside the alphabet; the result says whether that stop was the
// proper end, so a value cut short is never taken for the whole.
TEST(Base64, ReportsTextThatIsNotWholeBase64) {
  struct Case {
    std::string text;
    std::string decoded;
    bool whole;
  };
  // "Y" holds six bits and gives no byte, while "YW" before the star holds twelve and gives one.
  // "YQ=" lacks its second sign, "YQ==x" goes on after the end, and "YWJj=" pads a complete group.
  const Case cases[] = {
      {"YWJj\nYWJj", "abc", false},
      {"YWJj YWJj", "abc", false},
      {"Y", "", false},
      {"YWJjY", "abc", false},
      {"YQ=", "a", false},
      {"YQ==x", "a", false},
      {"YWJj=", "abc", false},
      {"YW*j", "a", false},
      {"YWI=", "ab", true},
      {"YWJjYQ==", "abca", true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    // Decoded bytes are compared for refused texts too, since callers can still see them.
    EXPECT_EQ(KYRCommon::base64Decode(c.text, out), c.whole) << c.text;
    EXPECT_EQ(bytes(out), c.decoded) << c.text;
  }
}

TEST(UrlEncode, FormEncodesEveryByteButLettersAndDigits) {
  // A space becomes "+", so a real plus sign must be escaped to stay distinguishable.
  EXPECT_EQ(KYRCommon::urlEncode("a b+c/="), "a+b%2Bc%2F%3D");
  EXPECT_EQ(KYRCommon::urlEncode("\xC3"), "%C3");
  // The length is given because the text holds a zero byte; it and the byte after it must both
  // come out escaped.
  EXPECT_EQ(KYRCommon::urlEncode(std::string("Az09-_.~\x00\x7F", 10)), "Az09%2D%5F%2E%7E%00%7F");
  EXPECT_EQ(KYRCommon::urlEncode(""), "");
}

// Unlike the form encoding above, hyphen, dot, underscore and tilde stay, so a GUID passes
// unchanged, and a space becomes "%20".
TEST(PathSegmentEncode, KeepsOnlyUnreservedCharacters) {
  const struct {
    std::string text;
    const char* encoded;
  } cases[] = {
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"Az09-._~", "Az09-._~"},
      {"..", ".."},
      {"a/../b", "a%2F..%2Fb"},
      {"a b+c@d%e?f#g;h=i&j:k", "a%20b%2Bc%40d%25e%3Ff%23g%3Bh%3Di%26j%3Ak"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KYRCommon::pathSegmentEncode(c.text), c.encoded) << c.text;
}

TEST(NewGuidString, ThirtySixUpperCaseCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string text;
    KYRCommon::newGuidString(text);
    // Stops the test on a wrong length, since the fixed positions checked next depend on it.
    ASSERT_EQ(text.size(), 36u);
    for (size_t k = 0; k < text.size(); ++k) {
      // The hyphens split 32 digits into groups of 8, 4, 4, 4 and 12, which makes 36 characters.
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(text[k], '-');
      else
        EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'A' && text[k] <= 'F')) << text;
    }
    seen.insert(text);
  }
  // A set drops duplicates, so 20 entries mean that no two calls gave the same text.
  EXPECT_EQ(seen.size(), 20u);
  std::wstring wide;
  KYRCommon::newGuidString(wide);
  EXPECT_EQ(wide.size(), 36u);
  EXPECT_EQ(wide[8], L'-');
}

}  // namespace
