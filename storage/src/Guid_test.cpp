/*
 * Checks the GUID text conversions, the ordering and the Guid wrapper with GoogleTest. A single
 * known vector, held both as fields and as text, anchors the formatting and parsing tests, so a
 * swapped field or a lost leading zero shows up as a mismatch. The last test compares against
 * Python's uuid module and therefore needs /usr/bin/python3 on the machine.
 */
#include "storage/Guid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

namespace Storage {
namespace {

GUID Make(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  GUID g;
  g.Data1 = d1;
  g.Data2 = d2;
  g.Data3 = d3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = d4[i];
  return g;
}

// The Data4 bytes all differ and the first is below 0x10, so the expected text exposes both a
// wrong byte order and missing zero padding.
const GUID kVector = Make(0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
const char kVectorText[] = "12345678-9ABC-DEF0-0123-456789ABCDEF";

TEST(GuidText, FormatsAndParsesTheVector) {
  EXPECT_EQ(kVectorText, GuidToString(kVector));
  EXPECT_EQ(L"12345678-9ABC-DEF0-0123-456789ABCDEF", GuidToWString(kVector));
  EXPECT_TRUE(ParseGuidText(std::string(kVectorText)) == kVector);
  // Lower-case input, because parsing accepts either case while formatting writes upper case.
  EXPECT_TRUE(ParseGuidText(std::wstring(L"12345678-9abc-def0-0123-456789abcdef")) == kVector);
  const GUID high = Make(0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", GuidToString(high));
  EXPECT_TRUE(ParseGuidText(GuidToString(high)) == high) << "Data1 takes exactly 32 bits";
}

// Leading blanks and trailing text are accepted, since scanf skips the former and stops after the
// eleventh field. An opening brace fails at the first field, and a text one byte short converts
// only ten.
TEST(GuidText, ParseCases) {
  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {"12345678-9ABC-DEF0-0123-456789ABCDEF", true},
      {"12345678-9abc-def0-0123-456789abcdef", true},
      {"  12345678-9ABC-DEF0-0123-456789ABCDEF", true},
      {"12345678-9ABC-DEF0-0123-456789ABCDEF}trailing", true},
      {"00000000-0000-0000-0000-000000000000", false},
      {"{12345678-9ABC-DEF0-0123-456789ABCDEF}", false},
      {"12345678-9ABC-DEF0-0123", false},
      {"12345678-9ABC-DEF0-0123-456789ABCD", false},
      {"not a guid", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Guid narrow, wide;
    EXPECT_EQ(c.parses, narrow.parse(std::string(c.text)));
    const std::string text(c.text);
    // The cases are plain ASCII, so copying character by character gives the same wide text.
    EXPECT_EQ(c.parses, wide.parse(std::wstring(text.begin(), text.end())));
    EXPECT_EQ(!c.parses, narrow.isEmpty());
    if (c.parses) {
      EXPECT_TRUE(narrow.equals(wide));
      EXPECT_EQ(kVectorText, narrow.toText());
    } else {
      EXPECT_EQ("", narrow.toText());
      // The free function signals failure by the zero value, which is also what the all-zero text
      // yields.
      EXPECT_TRUE(IsNullGuid(ParseGuidText(std::string(c.text))));
    }
  }
}

TEST(Guid, EmptyValuesCompareAndCopy) {
  Guid empty1, empty2, value;
  ASSERT_TRUE(value.parse(std::string(kVectorText)));
  // Two empty objects are neither equal nor ordered, so less and equals disagree on them: neither
  // sorts first, yet equals is false.
  EXPECT_FALSE(empty1.equals(empty2));
  EXPECT_FALSE(empty1.less(empty2));
  EXPECT_FALSE(empty2.less(empty1));
  EXPECT_TRUE(empty1.less(value));
  EXPECT_FALSE(value.less(empty1));
  EXPECT_FALSE(value.equals(empty1));

  std::string text = "unchanged";
  std::wstring wtext = L"unchanged";
  // A recognisable value, so that a copyTo from an empty object that wrote anything would be
  // noticed.
  GUID target = Make(1, 2, 3, {4, 4, 4, 4, 4, 4, 4, 4});
  empty1.toString(text);
  empty1.toWString(wtext);
  empty1.copyTo(target);
  EXPECT_EQ("unchanged", text);
  EXPECT_EQ(L"unchanged", wtext);
  EXPECT_EQ(1u, target.Data1);
  value.toString(text);
  value.toWString(wtext);
  value.copyTo(target);
  EXPECT_EQ(kVectorText, text);
  EXPECT_EQ(L"12345678-9ABC-DEF0-0123-456789ABCDEF", wtext);
  EXPECT_TRUE(target == kVector);

  Guid copy(value);
  EXPECT_TRUE(copy.equals(value));
  copy = empty1;
  EXPECT_TRUE(copy.isEmpty());
  copy = value;
  // Self-assignment must keep the value, which the address check in operator= ensures.
  copy = copy;
  EXPECT_TRUE(copy.equals(value));
  // After the swap the two names have traded roles: copy is empty and empty1 holds the vector.
  copy.swap(empty1);
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_TRUE(empty1.equals(value));
}

// Each pair differs first in the field under test, and several have later fields pointing the
// other way. In the second, 0x0001 against 0x8000 in Data2 must win over 0xFFFF against 0 in
// Data3. High-bit values would sort first if compared as signed.
TEST(Guid, OrderingIsUnsignedFieldByField) {
  const struct {
    GUID a;
    GUID b;
  } ordered[] = {
      {Make(0x00000001, 0, 0, {}), Make(0xFFFFFFFF, 0, 0, {})},
      {Make(1, 0x0001, 0xFFFF, {}), Make(1, 0x8000, 0, {})},
      {Make(1, 1, 0x7FFF, {0xFF}), Make(1, 1, 0x8000, {0})},
      {Make(1, 1, 1, {0x01, 0xFF}), Make(1, 1, 1, {0x80, 0x00})},
      {Make(1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0x7F}), Make(1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0x80})},
  };
  for (const auto& c : ordered) {
    EXPECT_TRUE(GuidValueLess(c.a, c.b)) << GuidToString(c.a) << " < " << GuidToString(c.b);
    EXPECT_FALSE(GuidValueLess(c.b, c.a));
    EXPECT_FALSE(GuidValueLess(c.a, c.a));
    Guid a, b;
    // No pair contains the zero GUID, which parse would reject.
    ASSERT_TRUE(a.parse(GuidToString(c.a)));
    ASSERT_TRUE(b.parse(GuidToString(c.b)));
    EXPECT_TRUE(a.less(b));
  }
}

// Python's uuid module reads our new values as version-4 UUIDs, and we read its text back.
TEST(Guid, NewValuesAgreeWithPythonUuid) {
  Guid fresh;
  ASSERT_TRUE(fresh.create());
  const std::string text = fresh.toText();
  const std::string command = "/usr/bin/python3 -c \"import uuid,sys; u=uuid.UUID('" + text +
                              "'); print(u.version, str(uuid.uuid4()).upper())\"";
  // The deleter runs pclose, so the child process is reaped even when an assertion leaves the test
  // early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(nullptr, pipe);
  char line[128] = {};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, pipe.get()));
  int version = 0;
  char theirs[64] = {};
  // uuid reports a version only for the RFC 4122 variant and prints None otherwise, so a wrong
  // variant already fails this conversion. The width 63 leaves room for the terminator.
  ASSERT_EQ(2, std::sscanf(line, "%d %63s", &version, theirs));
  EXPECT_EQ(4, version);
  Guid parsed;
  ASSERT_TRUE(parsed.parse(std::string(theirs)));
  EXPECT_EQ(theirs, parsed.toText());
  Guid other;
  other.create();
  EXPECT_FALSE(other.equals(fresh));
}

}  // namespace
}  // namespace Storage
