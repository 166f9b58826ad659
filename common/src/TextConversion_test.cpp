#include "common/TextConversion.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

using Common::BadText;

std::wstring wide(std::initializer_list<uint32_t> units) {
  std::wstring out;
  for (uint32_t u : units) out += static_cast<wchar_t>(u);
  return out;
}

TEST(TextConversion, Utf8RoundTripsEveryLength) {
  const std::wstring text = L"a\u00e9\u20ac\U0001F600";
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(Common::wideToUtf8(text), utf8);
  EXPECT_EQ(Common::utf8ToWide(utf8), text);
  EXPECT_EQ(Common::wideToUtf8(L""), "");
  // A zero inside the text is a character like any other.
  EXPECT_EQ(Common::utf8ToWide(std::string("a\0\xC3\xA9", 4)), std::wstring(L"a\0\u00e9", 3));
}

// What UTF-8 cannot hold or does not form: raised in the strict policy, one replacement each in the other.
TEST(TextConversion, BadTextThrowsOrIsReplacedOnePerByteOrCharacter) {
  struct Case {
    std::string utf8;
    std::wstring replaced;
  };
  const Case cases[] = {
      {"\xC3", L"\uFFFD"},                         // cut sequence
      {"a\xFF" "b", L"a\uFFFDb"},                  // no lead byte
      {"\xE2\x82" "a", L"\uFFFD\uFFFDa"},          // cut inside, then a stray continuation
      {"\xC0\x80", L"\uFFFD\uFFFD"},               // overlong zero
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},     // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_THROW(Common::utf8ToWide(c.utf8), Common::CharSetConverter::MalformedCharacterException) << c.utf8;
    EXPECT_EQ(Common::utf8ToWide(c.utf8, BadText::Replace), c.replaced) << c.utf8;
  }
  for (const std::wstring& bad : {wide({0xD800}), wide({0x110000}), wide({0xFFFFFFFF})}) {
    EXPECT_THROW(Common::wideToUtf8(bad), Common::CharSetConverter::MalformedCharacterException);
    EXPECT_EQ(Common::wideToUtf8(L"a" + bad, BadText::Replace), "a\xEF\xBF\xBD");
    EXPECT_EQ(Common::wideToUtf8(L"a" + bad, BadText::Replace, L'?'), "a?");
  }
}

TEST(TextConversion, LocaleSetFollowsTheLocaleAtTheCall) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        // Tests run under C.UTF-8: the locale's set is UTF-8 first.
        if (Common::wideToLocal(L"\u00fc") != "\xC3\xBC") std::exit(2);
        if (!std::setlocale(LC_ALL, "de_DE.iso88591")) std::exit(3);
        if (Common::wideToLocal(L"Gr\u00fc\u00dfe") != "Gr\xFC\xDF" "e") std::exit(4);
        if (Common::localToWide("\xFC") != L"\u00fc") std::exit(5);
        if (Common::wideToLocal(L"a\u20acb", BadText::Replace) != "a?b") std::exit(6);
        try {
          Common::wideToLocal(L"\u20ac");
          std::exit(7);
        } catch (const Common::CharSetConverter::MalformedCharacterException&) {
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
