/*
 * Checks message formatting from the outside: each test builds a format from a text, fills it with
 * a counted argument list and compares the whole result. Errors in the text are expected as
 * exceptions from the constructor, and errors in the arguments as fixed wording in the output.
 */
#include "KYRCommon/MessageFormat.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Passes one fixed list holding every argument type, so tests vary only the text. The returned
// reference is copied into the result before the local string dies.
std::wstring six(const MessageFormat& format) {
  std::wstring out;
  return format.format(out, 6, L'A', 1, 255, 4, 5.5, L"six");
}

// The number picks the argument and the position in the text picks where it appears, so both
// orders take the same argument list.
TEST(MessageFormat, FillsEveryTypeInTextOrder) {
  EXPECT_EQ(six(MessageFormat(L"%1:c %2:d %3:x %4:i %5:f %6:s")), L"A 1 ff 4 5.500000 six");
  EXPECT_EQ(six(MessageFormat(L"%4:i %5:f %6:s %1:c %2:d %3:x")), L"4 5.500000 six A 1 ff");
  std::wstring out;
  EXPECT_EQ(MessageFormat(L"%2:s then %3:s then %1:s").format(out, 3, L"a", L"b", L"c"), L"b then c then a");
}

// The options reach printf unchanged: 3.14159 under "5.2" is padded to five characters, "-4" pads
// "ab" on the right, and 10 under "04" in hexadecimal becomes 000a.
TEST(MessageFormat, KeepsDoublePercentAndSpecs) {
  std::wstring out;
  EXPECT_EQ(MessageFormat(L"    Completed %1:d %%").format(out, 1, 50), L"    Completed 50 %%");
  EXPECT_EQ(MessageFormat(L"%1:5.2f").format(out, 1, 3.14159), L" 3.14");
  EXPECT_EQ(MessageFormat(L"[%1:-4s|%2:04x]").format(out, 2, L"ab", 10), L"[ab  |000a]");
  EXPECT_EQ(MessageFormat(L"100%% plain").format(out, 0), L"100%% plain");
  EXPECT_EQ(MessageFormat(L"no placeholders").argumentCount(), 0);
  EXPECT_EQ(MessageFormat(L"no placeholders").format(out, 0), L"no placeholders");
  // Wide texts beyond Latin-1 pass through the wide conversions unchanged.
  EXPECT_EQ(MessageFormat(L"%1:s/%2:c").format(out, 2, L"Gr\u00f6\u00dfe \u20ac", L'\u20ac'), L"Gr\u00f6\u00dfe \u20ac/\u20ac");
}

// Too many and too few arguments both replace the old content with the error text and do not
// throw.
TEST(MessageFormat, WrongArgumentCountGivesFixedText) {
  MessageFormat format(L"Argument %1:s with invalid value");
  std::wstring out = L"old";
  EXPECT_EQ(format.format(out, 2, L"a", L"b"), L"MessageFormat error: Invalid number of arguments for message");
  EXPECT_EQ(format.format(out, 0), L"MessageFormat error: Invalid number of arguments for message");
}

// 1024 characters still fit and 2000 do not. The 7 after the failed argument shows that its value
// was consumed and the next one was not shifted.
TEST(MessageFormat, OverlongArgumentReadsFormatError) {
  std::wstring out;
  MessageFormat format(L"<%1:s> %2:d");
  const std::wstring fits(1024, L'x');
  EXPECT_EQ(format.format(out, 2, fits.c_str(), 7), L"<" + fits + L"> 7");
  const std::wstring tooLong(2000, L'x');
  EXPECT_EQ(format.format(out, 2, tooLong.c_str(), 7), L"<<format error>> 7");
}

TEST(MessageFormat, BadTextsRaise) {
  struct Case {
    const wchar_t* text;
    const char* error;
  };
  // The first three fail for a number below 1 or for lack of a colon. "%2:d" exceeds the count of
  // one placeholder, and "%1:q" holds no type letter at all.
  const Case cases[] = {
      {L"%0:d", "Invalid MessageFormat"},
      {L"%1d", "Invalid MessageFormat"},
      {L"trailing %", "Invalid MessageFormat"},
      {L"%2:d", "Argument out of range"},
      {L"%1:d %1:s", "Argument specified twice"},
      {L"%1:q", "Invalid message format"},
      // Specs other than flags, width and precision would make printf read or write past the arguments.
      {L"%1:*d", "Invalid message format"},
      {L"%1:nd", "Invalid message format"},
      {L"%1:ld", "Invalid message format"},
      // A number too large for an int must not wrap into a valid one.
      {L"%4294967297:d", "Argument out of range"},
  };
  for (const Case& c : cases) {
    try {
      MessageFormat format(c.text);
      ADD_FAILURE() << "no exception for " << std::string(c.text, c.text + wcslen(c.text));
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << std::string(c.text, c.text + wcslen(c.text));
    }
  }
}

// The 33rd placeholder is refused by the count, although its number and type are well formed.
TEST(MessageFormat, AtMostThirtyTwoPlaceholders) {
  std::wstring text;
  for (int i = 1; i <= 32; ++i) text += L"%" + std::to_wstring(i) + L":d";
  EXPECT_EQ(MessageFormat(text).argumentCount(), 32);
  text += L"%33:d";
  EXPECT_THROW(MessageFormat{text}, std::runtime_error);
}

}  // namespace
