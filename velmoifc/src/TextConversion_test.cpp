#include "velmoifc/TextConversion.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "StandInEngine.h"
#include "velmoifc/EntryPoints.h"

namespace {

using namespace velmoifc_2_21;
using velmotest::StandInEngine;
using velmotest::standInEngine;

TEST(TextConversionTest, RoutinesConvertExactlyCountUnitsAndGrowTheOutput) {
  CharSetConverter toUtf8;
  ASSERT_TRUE(toUtf8.open("UTF16LE", "UTF8"));
  std::string narrow;
  // narrow starts empty, so the routine has to enlarge it itself, and the count of three stops it
  // before xyz.
  NarrowText(toUtf8, L"\u20ac\u20ac\u20acxyz", 3, narrow);  // three units become nine bytes
  EXPECT_EQ(narrow, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
  // A zero count must clear what the previous call left in narrow.
  NarrowText(toUtf8, L"abc", 0, narrow);
  EXPECT_EQ(narrow, "");

  CharSetConverter toWide;
  ASSERT_TRUE(toWide.open("UTF8", "UTF16LE"));
  std::wstring wide;
  WidenText(toWide, "a\0b", 3, wide);  // a zero inside the count is converted like any unit
  EXPECT_EQ(wide, std::wstring(L"a\0b", 3));

  CharSetConverter toJis;
  ASSERT_TRUE(toJis.open("UTF8", "ISO-2022-JP"));
  std::string jis;
  RecodeText(toJis, "\xE6\x97\xA5", 3, jis);  // the shift back is flushed into the output
  EXPECT_EQ(jis, "\x1B$BF|\x1B(B");
  // Two of the character's three bytes are an incomplete sequence, which must throw instead of
  // giving a shortened text.
  EXPECT_THROW(RecodeText(toJis, "\xE6\x97", 2, jis), CharSetConverter::MalformedCharacterException);
}

// The engine reads as many units as an input record's Length says; the stand-in logs what it read.
TEST(TextConversionTest, InputStringRecordLengthsAsTheEngineReceivesThem) {
  struct Case {
    const char* what;
    const char* build;
    const char* entry;
    const char* from;
    const char* to;
    const char* text;  // null: a record without text
    std::string expected;
  } cases[] = {
      {"three letters to a wide engine", "v314", "VelmoValueAssignW", "UTF8", "UTF16LE", "abc",
       "rec{5,w[61 62 63 0 0]}"},
      {"multi-byte UTF-8", "v313uni", "VelmoValueAssign", "UTF8", "UTF16LE", "\xC3\xA9\xE2\x82\xAC",
       "rec{4,w[e9 20ac 0 0]}"},
      {"to the code page", "v313ansi", "VelmoValueAssign", "UTF8", "WINDOWS-1252", "\xC3\xA9", "rec{3,a[e9 0 0]}"},
      {"an empty text", "v314", "VelmoValueAssignW", "UTF8", "UTF16LE", "", "rec{0,null}"},
      {"no text", "v314", "VelmoValueAssignW", "UTF8", "UTF16LE", nullptr, "rec{0,null}"},
  };
  // The expected Length is the converted text's units plus two zeros: abc gives 3 + 2 = 5, and the
  // five UTF-8 bytes of the second case become two wide units, so 4. An empty text and a null one
  // both arrive as length 0 with a null pointer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInEngine engine(standInEngine(c.build));
    engine.reset();
    engine.recordsAreText(true);
    CharSetConverter converter;
    ASSERT_TRUE(converter.open(c.from, c.to));
    // 42 matches none of the texts; the record's length has to come from the terminating zero
    // instead.
    StringRecordT<char> caller{42, const_cast<char*>(c.text)};
    std::string log;
    if (std::string(c.to) == "UTF16LE") {
      InputStringRecord<char, wchar_t, true> record(converter, "VelmoValueAssign", &caller);
      auto f = reinterpret_cast<entry::ValueAssign<wchar_t>>(engine.symbol(c.entry));
      ASSERT_NE(f, nullptr);
      f(3, nullptr, record.asValueRecord());
    } else {
      InputStringRecord<char, char, true> record(converter, "VelmoValueAssign", &caller);
      auto f = reinterpret_cast<entry::ValueAssign<char>>(engine.symbol(c.entry));
      ASSERT_NE(f, nullptr);
      f(3, nullptr, record.asValueRecord());
    }
    EXPECT_EQ(engine.log(), std::vector<std::string>{std::string(c.entry) + " 3 null " + c.expected});
    EXPECT_EQ(caller.Length, 42);  // the caller's record is left as it was
  }
  CharSetConverter unused;
  StringRecordT<char> caller{4, const_cast<char*>("abc")};
  // With the last template argument false nothing is converted: the converter was never opened and
  // the caller's own record comes back.
  InputStringRecord<char, char, false> passThrough(unused, "VelmoValueAssign", &caller);
  EXPECT_EQ(passThrough.get(), &caller);
}

// An output record through the engine's W entry point to a UTF-8 caller; the engine's text is "Größe"
// (five characters, seven UTF-8 bytes).
TEST(TextConversionTest, OutputStringRecordLengthsAndCuts) {
  struct Case {
    int callerLength;
    std::string expected;  // the caller's buffer up to its length
    int returnedLength;
    int engineLength;      // the Length the engine received
  } cases[] = {
      {20, std::string("Gr\xC3\xB6\xC3\x9F" "e") + std::string(13, '\0'), 8, 20},
      {8, std::string("Gr\xC3\xB6\xC3\x9F" "e\0", 8), 8, 8},
      {7, std::string("Gr\xC3\xB6\xC3\x9F\0", 7), 8, 7},  // the text fitted the engine, not the caller
      {5, std::string("Gr\xC3\xB6\0", 5), 6, 5},          // cut by the engine: its needed length comes back
      {1, std::string(1, '\0'), 6, 1},
      {0, std::string(), 6, 0},
  };
  StandInEngine engine(standInEngine("v314"));
  CharSetConverter converter;
  ASSERT_TRUE(converter.open("UTF16LE", "UTF8"));
  auto f = reinterpret_cast<entry::AttributeName<wchar_t>>(engine.symbol("VelmoAttributeNameW"));
  ASSERT_NE(f, nullptr);
  // In the case of 7 the wide text needs 6 units and fits, but its UTF-8 form needs 8 bytes, so
  // six text bytes and a zero are returned along with 8. In the case of 5 the engine itself runs
  // short and reports 6, its own count of five characters plus the zero, not the caller's bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callerLength);
    engine.reset();
    engine.setText("VelmoAttributeNameW", "", L"Gr\u00f6\u00dfe");
    // Four extra bytes behind the caller's length show a write past the end.
    std::string buffer(static_cast<size_t>(c.callerLength) + 4, '#');
    StringRecordT<char> caller{c.callerLength, &buffer[0]};
    OutputStringRecord<char, wchar_t, true> record(converter, "VelmoAttributeName", &caller, true);
    f(9, record.get());
    record.finish();
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(c.callerLength)), c.expected);
    EXPECT_EQ(buffer.substr(static_cast<size_t>(c.callerLength)), "####");
    EXPECT_EQ(caller.Length, c.returnedLength);
    EXPECT_EQ(engine.log(), std::vector<std::string>{"VelmoAttributeNameW 9 srec:" + std::to_string(c.engineLength)});
  }
  // A negative length is rejected in the constructor, before the engine could see it.
  StringRecordT<char> negative{-1, nullptr};
  EXPECT_THROW((OutputStringRecord<char, wchar_t, true>(converter, "VelmoAttributeName", &negative, true)), std::invalid_argument);
}

TEST(TextConversionTest, RecordArraysConvertEachRecordAndOnlyTheFilledOnesComeBack) {
  CharSetConverter toWide, toUtf8;
  ASSERT_TRUE(toWide.open("UTF8", "UTF16LE"));
  ASSERT_TRUE(toUtf8.open("UTF16LE", "UTF8"));

  // The Length of 9 is ignored, as in the single-record test: ab gives 2 + 2 = 4.
  StringRecordT<char> inputs[] = {{9, const_cast<char*>("ab")}, {9, const_cast<char*>("")},
                                  {9, const_cast<char*>("\xC3\xA9")}};
  InputStringRecordArray<char, wchar_t, true> in(toWide, "VelmoValueAssignMulti", inputs, 3);
  const StringRecordT<wchar_t>* engine = in.get();
  EXPECT_EQ(engine[0].Length, 4);
  EXPECT_EQ(std::wstring(engine[0].String, 4), std::wstring(L"ab\0\0", 4));
  EXPECT_EQ(engine[1].Length, 0);
  EXPECT_EQ(engine[1].String, nullptr);
  EXPECT_EQ(engine[2].Length, 3);
  EXPECT_EQ(std::wstring(engine[2].String, 3), std::wstring(L"\u00e9\0\0", 3));
  EXPECT_THROW((InputStringRecordArray<char, wchar_t, true>(toWide, "VelmoValueAssignMulti", inputs, -1)), std::length_error);
  InputStringRecordArray<char, wchar_t, true> none(toWide, "VelmoValueAssignMulti", inputs, 0);
  (void)none.get();

  // The engine fills two of the three records it was offered and says so through the count.
  char b0[8] = "#######", b1[8] = "#######", b2[8] = "#######";
  StringRecordT<char> outputs[] = {{8, b0}, {8, b1}, {8, b2}};
  // count works both ways: it holds the offered records at construction and, at finish, the number
  // that the engine filled.
  std::int32_t count = 3;
  OutputStringRecordArray<char, wchar_t, true> out(toUtf8, "VelmoValueNextMulti", outputs, &count, true);
  StringRecordT<wchar_t>* slots = out.get();
  EXPECT_EQ(slots[2].Length, 8);
  const wchar_t* texts[] = {L"x", L"\u00fc\u00fc"};
  for (int i = 0; i < 2; ++i) {
    std::wcscpy(slots[i].String, texts[i]);
    // Playing the engine, the test counts the terminating zero, so x is 2 and the second text is
    // 3; after conversion the second text's four UTF-8 bytes plus zero make 5.
    slots[i].Length = static_cast<std::int32_t>(std::wcslen(texts[i]) + 1);
  }
  count = 2;
  out.finish();
  EXPECT_STREQ(b0, "x");
  EXPECT_EQ(outputs[0].Length, 2);
  EXPECT_STREQ(b1, "\xC3\xBC\xC3\xBC");
  EXPECT_EQ(outputs[1].Length, 5);
  EXPECT_STREQ(b2, "#######");
  EXPECT_EQ(outputs[2].Length, 8);
  std::int32_t negative = -1;
  EXPECT_THROW((OutputStringRecordArray<char, wchar_t, true>(toUtf8, "VelmoValueNextMulti", outputs, &negative, true)), std::length_error);
}

// These types are declared but never defined; they only serve as template arguments that keep the
// stored texts of two groups apart.
struct OneArgument;
struct TwoArguments;

TEST(TextConversionTest, ReturnedTextsStayUntilTheNextCallOfTheirGroup) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  auto message = reinterpret_cast<entry::ErrorMessage<wchar_t>>(engine.symbol("VelmoErrorMessageW"));
  auto node = reinterpret_cast<entry::ErrorNode<wchar_t>>(engine.symbol("VelmoErrorNodeW"));
  ASSERT_NE(message, nullptr);
  ASSERT_NE(node, nullptr);
  CharSetConverter toUtf8;
  ASSERT_TRUE(toUtf8.open("UTF16LE", "UTF8"));

  engine.setText("VelmoErrorMessageW", "", L"first \u00e9");
  const char* first = ReturnedText<OneArgument, char, wchar_t, true>(toUtf8, message(1));
  EXPECT_STREQ(first, "first \xC3\xA9");
  engine.setText("VelmoErrorNodeW", "", L"node");
  const char* other = ReturnedText<TwoArguments, char, wchar_t, true>(toUtf8, node(1, 2));
  EXPECT_STREQ(first, "first \xC3\xA9");  // another group leaves it alone
  engine.setText("VelmoErrorMessageW", "", L"second");
  const char* second = ReturnedText<OneArgument, char, wchar_t, true>(toUtf8, message(2));
  EXPECT_STREQ(second, "second");
  EXPECT_STREQ(other, "node");
  // A null from the engine turns into an empty text, so the caller gets a readable pointer.
  EXPECT_STREQ((ReturnedText<OneArgument, char, wchar_t, true>(toUtf8, nullptr)), "");
  const wchar_t* engineText = node(3, 4);
  // Without conversion the engine's own pointer is handed through uncopied.
  EXPECT_EQ((ReturnedText<TwoArguments, wchar_t, wchar_t, false>(toUtf8, engineText)), engineText);
}

}  // namespace
