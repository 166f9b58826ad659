#include "common/CharSetConverter.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

using Common::CharSetConverter;

TEST(CharSetConverter, ConvertsBetweenSets) {
  struct Case { const char* from; const char* to; std::string in; std::string out; };
  const Case cases[] = {
    {"UTF-8", "ISO-8859-1", "gr\xC3\xBC\xC3\x9F", "gr\xFC\xDF"},
    {"ISO-8859-1", "UTF-8", "gr\xFC\xDF", "gr\xC3\xBC\xC3\x9F"},
    {"UTF8", "CP1252", "\xE2\x82\xAC", "\x80"},
    {"UTF-8", "UTF-16LE", "A\xC3\xA9", std::string("A\0\xE9\0", 4)},
    {"UTF-8", "ISO-8859-1", "", ""},
  };
  for (const auto& c : cases) {
    CharSetConverter conv;
    ASSERT_TRUE(conv.open(c.from, c.to)) << c.from << "->" << c.to;
    std::string out = "stale";
    conv.convert(c.in, out);
    EXPECT_EQ(out, c.out) << c.from << "->" << c.to;
  }
}

TEST(CharSetConverter, Utf16leNamesTheWideTextOfTheProcess) {
  CharSetConverter toWide;
  ASSERT_TRUE(toWide.open("UTF8", "UTF16LE"));
  std::wstring wide;
  toWide.convert(std::string("\xE2\x82\xAC\xF0\x9F\x98\x80"), wide);
  EXPECT_EQ(wide, std::wstring(L"\u20AC\U0001F600"));

  CharSetConverter toNarrow;
  ASSERT_TRUE(toNarrow.open("UTF16LE", "UTF8"));
  std::string narrow;
  toNarrow.convert(wide, narrow, 1.0);
  EXPECT_EQ(narrow, "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(CharSetConverter, ReportsMalformedAndUnmappableInput) {
  CharSetConverter conv;
  ASSERT_TRUE(conv.open("UTF-8", "ISO-8859-1"));
  std::string out;
  // Invalid byte, and a sequence cut short at the end.
  EXPECT_THROW(conv.convert(std::string("a\xFF" "b"), out), CharSetConverter::MalformedCharacterException);
  EXPECT_THROW(conv.convert(std::string("a\xC3"), out), CharSetConverter::MalformedCharacterException);
  // A valid character that Latin-1 cannot hold.
  try {
    conv.convert(std::string("\xE2\x82\xAC"), out);
    FAIL() << "no exception";
  } catch (const CharSetConverter::UnmappableCharacterException& e) {
    EXPECT_STREQ(e.what(), "character cannot be represented in the output charset");
  }
  EXPECT_FALSE(conv.open("NO-SUCH-SET", "UTF-8"));
}

TEST(CharSetConverter, StreamsInPiecesAndAsksForRoom) {
  CharSetConverter conv;
  ASSERT_TRUE(conv.open("UTF-8", "UTF-16LE"));
  const std::string in = "\xC3\xA9\xC3\xA9";
  const char* p = in.data();
  size_t left = 1;  // first byte of a two-byte sequence only
  char buf[8];
  char* out = buf;
  size_t room = sizeof buf;
  EXPECT_EQ(conv.convert(p, left, out, room), CharSetConverter::InputLeft);
  left = in.size() - static_cast<size_t>(p - in.data());
  room = 2;
  EXPECT_EQ(conv.convert(p, left, out, room), CharSetConverter::OutputFull);
  room = sizeof buf - static_cast<size_t>(out - buf);
  EXPECT_EQ(conv.convert(p, left, out, room), CharSetConverter::Done);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(out - buf)), std::string("\xE9\0\xE9\0", 4));
  EXPECT_EQ(conv.flush(out, room), CharSetConverter::Done);
}

TEST(CharSetConverter, NamesTheLocaleSetAndTransforms) {
  std::string set;
  ASSERT_TRUE(CharSetConverter::getCurrentLocaleCharSet(set));
  EXPECT_EQ(set, "UTF-8");  // tests run under C.UTF-8

  Common::UCSTransformer t;
  ASSERT_TRUE(t.open(set.c_str(), 1.0));
  std::string narrow;
  t.encodeTo(L"K\u00F6ln", narrow);
  EXPECT_EQ(narrow, "K\xC3\xB6ln");
  std::wstring wide;
  t.decodeFrom(narrow, wide);
  EXPECT_EQ(wide, L"K\u00F6ln");
  EXPECT_FALSE(t.open("NO-SUCH-SET", 1.0));

  if (std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1") != nullptr) {
    ASSERT_TRUE(CharSetConverter::getCurrentLocaleCharSet(set));
    EXPECT_EQ(set, "ISO-8859-1");
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

}  // namespace
