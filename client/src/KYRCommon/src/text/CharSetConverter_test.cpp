/*
 * Checks the character-set name helpers, the converter and the exception texts against fixed
 * expectations. The name tests go from a code page, an alias or the locale to a charset name. The
 * converter tests open a pair of names, then hand convert pointers and remaining sizes that it
 * moves forward, so what is left afterwards shows where it stopped. The last test compares the
 * narrow and wide forms of one message.
 */
#include "text/CharSetConverter.h"

#include <gtest/gtest.h>

#include "testing/ScopedCtype.h"

namespace UCS {
namespace {

TEST(UcsCharsets, CodePagesGiveTheirTableNames) {
  // value_or turns a missing table entry into a mismatch with "-", so the test reports it and goes
  // on.
  EXPECT_EQ(L"UTF8", charsetOfCodePage(65001).value_or(L"-"));
  EXPECT_EQ(L"UTF-16LE", charsetOfCodePage(1200).value_or(L"-"));
  EXPECT_EQ(L"GB2312", charsetOfCodePage(52936).value_or(L"-"));
  EXPECT_FALSE(charsetOfCodePage(1).has_value());
}

TEST(UcsCharsets, NamesOfOneCodePageAreTheSameCharset) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
  };
  // Names match by charset, not by spelling: "utf-8" equals "UTF8", yet an unknown name does not
  // even equal itself. The WCHAR_T row holds where wchar_t is a four-byte little-endian unit.
  const Case cases[] = {
      {L"UTF-16LE", L"UTF-16LE", true}, {L"UTF-8", L"UTF8", true},     {L"utf-8", L"UTF8", true},
      {L"LATIN1", L"ISO-8859-1", true}, {L"CP1252", L"WINDOWS-1252", true}, {L"UTF-16LE", L"UTF-16BE", false},
      {L"WCHAR_T", L"UTF-32LE", true},  {L"NO-SUCH-SET", L"NO-SUCH-SET", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.same, sameCharset(c.a, c.b)) << c.a << " " << c.b;
  std::wstring canonical;
  EXPECT_TRUE(canonicalCharset(L"iso-8859-15", canonical));
  EXPECT_EQ(L"ISO-8859-15", canonical);
  EXPECT_FALSE(canonicalCharset(L"NO-SUCH-SET", canonical));
}

TEST(UcsCharsets, TheCurrentCharsetFollowsTheLocale) {
  struct Case {
    const char* locale;
    const wchar_t* charset;
  };
  for (const Case& c : {Case{"C.UTF-8", L"UTF8"}, Case{"de_DE.iso88591", L"ISO-8859-1"},
                        Case{"en_US.cp1252", L"WINDOWS-1252"}, Case{"C", L"US-ASCII"}}) {
    kyrtest::ScopedCtype locale(c.locale);
    if (!locale.ok()) continue;  // scripts/bootstrap builds these; a machine without them skips the row
    std::wstring name;
    EXPECT_TRUE(currentCharset(name));
    EXPECT_EQ(c.charset, name) << c.locale;
  }
}

TEST(UcsConverter, ATruncatedSequenceAtTheEndAsksForMoreInput) {
  CharSetConverter converter;
  ASSERT_TRUE(converter.open(L"UTF-8", L"WCHAR_T"));
  const std::string input = "ab\xe2\x82";  // the first two bytes of a three-byte character
  const char* in = input.data();
  size_t inLeft = input.size();
  wchar_t output[8];
  char* out = reinterpret_cast<char*>(output);
  size_t outLeft = sizeof output;
  EXPECT_EQ(1, converter.convert(in, inLeft, out, outLeft));
  // Of the four input bytes "ab" took two; the two of the cut character stay unread, so a caller
  // can put them in front of the next block.
  EXPECT_EQ(2u, inLeft);
  EXPECT_EQ(L'a', output[0]);
  EXPECT_EQ(L'b', output[1]);
}

TEST(UcsConverter, AnUnconvertibleCharacterNamesBothEncodingsAndItsPosition) {
  CharSetConverter converter;
  ASSERT_TRUE(converter.open(L"UTF-8", L"ISO-8859-1"));
  const std::string input = "ab\xe2\x82\xac";  // the euro sign, which Latin-1 lacks
  const char* in = input.data();
  size_t inLeft = input.size();
  char output[8];
  char* out = output;
  size_t outLeft = sizeof output;
  try {
    converter.convert(in, inLeft, out, outLeft);
    ADD_FAILURE() << "converted";
  } catch (const UnmappableCharacterException& error) {
    // position() counts from 0 and the message from 1, so the character after "ab" is 2 here and 3
    // in the text.
    EXPECT_EQ(2u, error.position());
    EXPECT_STREQ(L"while transcoding from 'UTF-8' to 'ISO-8859-1' : invalid character or character cannot be "
                 L"converted at position 3",
                 error.wideWhat());
    EXPECT_STREQ("while transcoding from 'UTF-8' to 'ISO-8859-1' : invalid character or character cannot be "
                 "converted at position 3",
                 error.what());
  }
  // Five bytes less the two converted: the whole failing character is still unread.
  EXPECT_EQ(3u, inLeft);
}

TEST(UcsConverter, UnknownNamesDoNotOpenAndNonAsciiNamesThrow) {
  CharSetConverter converter;
  EXPECT_FALSE(converter.open(L"NO-SUCH-SET", L"UTF-8"));
  EXPECT_FALSE(converter.isOpen());
  EXPECT_THROW(converter.open(L"UTF-\u00e9", L"UTF-8"), std::runtime_error);
}

TEST(UcsConverter, ExceptionTextsAreCutAndFallBack) {
  const HBX_Template::Exception longOne(std::wstring(600, L'x'));
  // The form the text was given in keeps all 600 characters; the one derived from it is cut to
  // 511, in either direction.
  EXPECT_EQ(511u, std::string(longOne.what()).size());
  EXPECT_EQ(600u, std::wstring(longOne.wideWhat()).size());
  const HBX_Template::Exception narrow(std::string(600, 'y'));
  EXPECT_EQ(511u, std::wstring(narrow.wideWhat()).size());
}

}  // namespace
}  // namespace UCS
