/*
 * Checks the converter against real charsets, and the code page and locale name lookups that
 * supply its charset names. The conversion tests go through convertOnce, which turns one convert
 * call into a Step of result code and byte counts that a table row can state. Further tests cover
 * the exceptions, the ending of a stateful target, opening with unknown names, and the current
 * charset under several locales. That last test depends on those locales being installed.
 */
#include "velmoifc/CharSetConverter.h"

#include <gtest/gtest.h>

#include "testing/ScopedCtype.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

#include "velmoifc/CodePageTable.h"

namespace {

using velmoifc_Common::CharSetConverter;

using kyrtest::ScopedCtype;

// Both counts are bytes, not characters: the euro sign read from UTF-8 gives inUsed 3, and written
// to WINDOWS-1252 gives outUsed 1.
struct Step {
  int result;
  size_t inUsed;
  size_t outUsed;
};

// Makes a single convert call with exactly room bytes of output. An exception from convert passes
// through to the caller, which the failure test relies on.
Step convertOnce(CharSetConverter& c, const std::string& input, size_t room) {
  std::string out(room, '\0');
  const char* in = input.data();
  size_t inLeft = input.size();
  char* dst = &out[0];
  size_t outLeft = room;
  const int rc = c.convert(in, inLeft, dst, outLeft);
  // convert lowers the two remaining counts as it goes, so the differences are what it consumed
  // and wrote.
  return {rc, input.size() - inLeft, room - outLeft};
}

// The second row shows a full buffer: in UTF-16LE each of these letters takes 2 bytes, so a room
// of 2 holds only the first, giving result 2 with 1 byte read and 2 written. The other rows have
// room to spare and must read their whole input with result 0.
TEST(CharSetConverterTest, ConvertReportsDoneOrOutputFullAndAdvancesAllFour) {
  struct Case {
    const char* from;
    const char* to;
    std::string input;
    size_t room;
    Step expected;
  } cases[] = {
      {"UTF8", "UTF16LE", "abc", 64, {0, 3, 3 * sizeof(wchar_t)}},
      {"UTF8", "UTF-16LE", "abc", 2, {2, 1, 2}},
      {"UTF8", "WINDOWS-1252", "\xE2\x82\xAC", 4, {0, 3, 1}},  // the euro sign is 0x80 in code page 1252
      {"CP1251", "UTF8", "\xC0", 8, {0, 1, 2}},
      {"SHIFT_JIS", "UTF16LE", "\x93\xFA", 8, {0, 2, sizeof(wchar_t)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    CharSetConverter conv;
    ASSERT_TRUE(conv.open(c.from, c.to));
    const Step s = convertOnce(conv, c.input, c.room);
    EXPECT_EQ(s.result, c.expected.result);
    EXPECT_EQ(s.inUsed, c.expected.inUsed);
    EXPECT_EQ(s.outUsed, c.expected.outUsed);
  }
}

// Separates the two failures. Input cut after a lead byte, such as C3 in UTF-8 or 93 in SHIFT_JIS,
// is malformed; a byte that can never occur, or a character the target lacks, is unmappable. The
// literal holding FF is split in two because the b after it would otherwise be read as another hex
// digit.
TEST(CharSetConverterTest, FailuresThrowTheirExceptionsWithTheirTexts) {
  struct Case {
    const char* from;
    const char* to;
    std::string input;
    bool malformed;
  } cases[] = {
      {"UTF8", "UTF16LE", "ab\xC3", true},            // ends inside a character
      {"UTF8", "UTF16LE", "a\xFF" "b", false},        // invalid in the source set
      {"UTF8", "ISO-8859-1", "\xE2\x82\xAC", false},  // no form in the target set
      {"SHIFT_JIS", "UTF8", "\x93", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    CharSetConverter conv;
    ASSERT_TRUE(conv.open(c.from, c.to));
    try {
      // 64 bytes is ample for these short inputs, so a full buffer cannot end the call before the
      // bad character is met.
      convertOnce(conv, c.input, 64);
      ADD_FAILURE() << "no exception";
    } catch (const CharSetConverter::MalformedCharacterException& e) {
      EXPECT_TRUE(c.malformed);
      EXPECT_STREQ(e.what(), "input bytes are invalid according to the input charset");
    } catch (const CharSetConverter::UnmappableCharacterException& e) {
      EXPECT_FALSE(c.malformed);
      EXPECT_STREQ(e.what(), "character cannot be represented in the output charset");
    }
  }
}

TEST(CharSetConverterTest, ExceptionsShareOneBaseAndSystemErrorsKeepTheirNumber) {
  const CharSetConverter::SystemException e(EBADF);
  EXPECT_EQ(e.errorNumber(), EBADF);
  EXPECT_STREQ(e.what(), std::strerror(EBADF));
  // Reading the text through base references shows that a handler for any base type still sees the
  // system's message.
  const CharSetConverter::Exception& base = e;
  const std::exception& root = base;
  EXPECT_STREQ(root.what(), std::strerror(EBADF));
  EXPECT_TRUE((std::is_base_of_v<CharSetConverter::Exception, CharSetConverter::MalformedCharacterException>));
  EXPECT_TRUE((std::is_base_of_v<CharSetConverter::Exception, CharSetConverter::UnmappableCharacterException>));
  EXPECT_TRUE((std::is_base_of_v<std::runtime_error, CharSetConverter::Exception>));
}

// ISO-2022-JP switches character sets with escape sequences, so after a kanji the output must be
// returned to ASCII. That takes the 3 bytes ESC ( B: one byte of room gives 2, eight bytes give 0
// with 3 used. The failed first attempt must not lose the pending sequence.
TEST(CharSetConverterTest, FlushEndsAStatefulTargetAndAsksForRoom) {
  CharSetConverter conv;
  ASSERT_TRUE(conv.open("UTF8", "ISO-2022-JP"));
  const Step s = convertOnce(conv, "\xE6\x97\xA5", 16);  // one kanji: escape sequence + two bytes
  ASSERT_EQ(s.result, 0);
  char tiny[1];
  char* out = tiny;
  size_t left = sizeof tiny;
  EXPECT_EQ(conv.flush(out, left), 2);
  char room[8];
  out = room;
  left = sizeof room;
  EXPECT_EQ(conv.flush(out, left), 0);
  EXPECT_EQ(std::string(room, sizeof room - left), "\x1B(B");
  // Nothing is pending after the completed flush, so a reset without any room succeeds.
  EXPECT_EQ(conv.reset(), 0);
}

TEST(CharSetConverterTest, OpenRefusesNamesIconvDoesNotKnowAndStaysClosed) {
  struct Case {
    const char* name;
    bool known;
  } cases[] = {
      {"UTF8", true}, {"UTF16LE", true}, {"UTF-16LE", true}, {"UTF7", true}, {"WINDOWS-1252", true},
      {"OSF00010001", true}, {"T.61", true}, {"GB18030", true}, {"1252", false}, {"ISO-8859-8:1998", false}, {"ASMO_449", true},
      {"CP20000", false}, {"IBM00924", false}, {"CP50930", false}, {"no-such-set", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CharSetConverter conv;
    // Opening a valid pair first proves that a refused open also drops the earlier conversion
    // instead of leaving it in use.
    ASSERT_TRUE(conv.open("UTF8", "UTF16LE"));
    EXPECT_EQ(conv.open(c.name, "UTF8"), c.known);
    EXPECT_EQ(conv.isOpen(), c.known);
  }
  CharSetConverter closed;
  const char* in = "a";
  size_t inLeft = 1;
  char buf[4];
  char* out = buf;
  size_t outLeft = sizeof buf;
  // Using a closed converter is a logic_error, outside the converter's own exception family, which
  // derives from runtime_error.
  EXPECT_THROW(closed.convert(in, inLeft, out, outLeft), std::logic_error);
}

TEST(CodePageTableTest, LooksUpTheTableByCodePage) {
  struct Case {
    int codePage;
    const char* name;  // null: not in the table
  } cases[] = {
      {37, "IBM037"}, {65001, "UTF8"}, {1200, "UTF-16LE"}, {1252, "WINDOWS-1252"}, {10000, "MAC"},
      {10001, "OSF00010001"}, {20127, "US-ASCII"}, {38598, "ISO-8859-8:1998"}, {50229, "ISO-2022-CN"},
      {52936, "GB2312"}, {65000, "UTF7"}, {29000, nullptr}, {36, nullptr}, {65002, nullptr}, {0, nullptr},
      {-1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    const auto name = velmoifc_Common::CodePageToCharsetName(c.codePage);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value());
    } else {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.name);
    }
  }
  // Counting the hits over the whole range pins the table's size, so a row added or lost there
  // fails even if no case above names it.
  int rows = 0;
  for (int cp = 0; cp <= 70000; ++cp) rows += velmoifc_Common::CodePageToCharsetName(cp).has_value();
  EXPECT_EQ(rows, 151);
}

// The charset starts after the first dot, so a.b.c gives b.c. A modifier is cut off at the @ only
// when something follows it, and an empty charset counts as none.
TEST(CodePageTableTest, LocaleNamesGiveTheTextAfterTheDot) {
  struct Case {
    const char* locale;
    const char* charset;  // null: none
  } cases[] = {
      {"German_Germany.1252", "1252"}, {"English_United States.1252", "1252"}, {"en_US.CP1252", "CP1252"},
      {"de_DE.UTF-8@euro", "UTF-8"}, {"de_DE.UTF-8@", "UTF-8@"}, {"C.UTF-8", "UTF-8"}, {"C", nullptr},
      {"xx.", nullptr}, {"a.b.c", "b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const auto set = velmoifc_Common::CharsetOfLocaleName(c.locale);
    if (c.charset == nullptr) {
      EXPECT_FALSE(set.has_value());
    } else {
      ASSERT_TRUE(set.has_value());
      EXPECT_EQ(*set, c.charset);
    }
  }
}

TEST(CharSetConverterTest, CurrentCharsetFollowsTheLocaleAndIconvTakesIt) {
  struct Case {
    const char* locale;
    const char* charset;
  } cases[] = {
      {"en_US.CP1252", "CP1252"}, {"de_DE.ISO-8859-1", "ISO-8859-1"}, {"ru_RU.CP1251", "CP1251"},
      {"ja_JP.SHIFT_JIS", "SHIFT_JIS"}, {"C.UTF-8", "UTF-8"},
      {"C", "US-ASCII"},  // no code set in the name: the system's code page decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    ScopedCtype locale(c.locale);
    ASSERT_TRUE(locale.ok()) << "locale missing; scripts/bootstrap builds it";
    // A starting value that matches no charset shows that the call really wrote the name.
    std::string name = "untouched";
    ASSERT_TRUE(CharSetConverter::currentCharset(name));
    EXPECT_EQ(name, c.charset);
    CharSetConverter conv;
    // The reported name must also be one that open accepts, since the binding opens its converters
    // with it.
    EXPECT_TRUE(conv.open(name, "UTF16LE"));
  }
}

}  // namespace
