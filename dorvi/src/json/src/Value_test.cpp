/*
 * Pins down how Json::Value converts, orders its members, handles sparse arrays, copies and keeps
 * comments. Conversions are checked through a table: convert runs one accessor and show turns its
 * result, or the failure message, into text, so that eight accessors with different return types
 * can be compared as one list. The remaining tests build small values and check both contents and
 * identity, since an absent child is reported as a reference to the one shared Value::null. The
 * tests share no state and can run in any order.
 */
#include "json/Value.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Json::Value;

// Nine significant digits tell neighbouring floats apart, and seventeen do so for doubles, so a
// result off by one rounding step shows up. The quotes around strings make an empty text visible
// and keep the text true distinct from the boolean.
template <class T>
std::string show(T v) {
  char buffer[64];
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "'" + v + "'";
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v));
  }
  return buffer;
}

// The result of one conversion, or "!" and the text of its failure.
template <class F>
std::string convert(F conversion) {
  // Catches the exception type that failed conversions throw. Another type would pass through and
  // fail the test by itself.
  try {
    return show(conversion());
  } catch (const std::runtime_error& e) {
    return std::string("!") + e.what();
  }
}

Value objectWithMember() {
  Value v;
  v["a"] = 1;
  return v;
}

TEST(ValueTest, ConversionTable) {
  // A NaN fails every range test, so the integer conversions of these rows expect a failure, while
  // asBool gives true because NaN is unequal to zero.
  const float floatNan = std::numeric_limits<float>::quiet_NaN();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* const toInt = "!Type is not convertible to int";
  // asLong alone uses this text; asByte, asShort and asInt share the one above. Messages are
  // compared literally, so rewording one in Value.cpp breaks rows here.
  const char* const toUint = "!Type is not convertible to uint";
  const char* const toDouble = "!Type is not convertible to double";
  const char* const toString = "!Type is not convertible to string";
  struct Row {
    const char* name;
    Value value;
    // asBool, asByte, asShort, asInt, asLong, asFloat, asDouble, asString
    std::vector<std::string> expected;
  };
  // Many rows sit on or just beside a limit. A short of -1 becomes byte 255, yet an int of -1 is
  // refused. The double -0.5 is below the byte range but truncates to 0 as a short. 2147483647.5
  // exceeds the int limit and still fits a long as 2147483647. The largest-float row lies slightly
  // above that float and must round down to it, whereas 1e300 becomes infinity.
  const Row rows[] = {
      {"null", Value(), {"false", "0", "0", "0", "0", "0", "0", "''"}},
      {"byte 200", Value(uint8_t{200}), {"true", "200", "200", "200", "200", "200", "200", toString}},
      {"short -1", Value(int16_t{-1}), {"true", "255", "-1", "-1", "-1", "-1", "-1", toString}},
      {"short -128", Value(int16_t{-128}), {"true", "128", "-128", "-128", "-128", "-128", "-128", toString}},
      {"short -129", Value(int16_t{-129}),
       {"true", "!short out of byte range", "-129", "-129", "-129", "-129", "-129", toString}},
      {"short 256", Value(int16_t{256}),
       {"true", "!short out of byte range", "256", "256", "256", "256", "256", toString}},
      {"short 0", Value(int16_t{0}), {"false", "0", "0", "0", "0", "0", "0", toString}},
      {"int -1", Value(-1), {"true", "!int out of byte range", "-1", "-1", "-1", "-1", "-1", toString}},
      {"int 255", Value(255), {"true", "255", "255", "255", "255", "255", "255", toString}},
      {"int 40000", Value(40000),
       {"true", "!int out of byte range", "!int out of short range", "40000", "40000", "40000", "40000", toString}},
      {"int -32768", Value(-32768),
       {"true", "!int out of byte range", "-32768", "-32768", "-32768", "-32768", "-32768", toString}},
      {"long 255", Value(int64_t{255}), {"true", "255", "255", "255", "255", "255", "255", toString}},
      {"long -1", Value(int64_t{-1}), {"true", "!long out of byte range", "-1", "-1", "-1", "-1", "-1", toString}},
      {"long 32768", Value(int64_t{32768}),
       {"true", "!long out of byte range", "!long out of short range", "32768", "32768", "32768", "32768",
        toString}},
      {"long -2147483648", Value(int64_t{-2147483648LL}),
       {"true", "!long out of byte range", "!long out of short range", "-2147483648", "-2147483648",
        "-2.14748365e+09", "-2147483648", toString}},
      {"long 3000000000", Value(int64_t{3000000000LL}),
       {"true", "!long out of byte range", "!long out of short range", "!long out of integer range",
        "3000000000", "3e+09", "3000000000", toString}},
      {"float 0", Value(0.0f), {"false", "0", "0", "0", "0", "0", "0", toString}},
      {"float 254.9", Value(254.9f),
       {"true", "254", "254", "254", "254", "254.899994", "254.89999389648438", toString}},
      {"float 255.9", Value(255.9f),
       {"true", "!float out of byte range", "255", "255", "255", "255.899994", "255.89999389648438", toString}},
      {"float -1.5", Value(-1.5f),
       {"true", "!float out of byte range", "-1", "-1", "-1", "-1.5", "-1.5", toString}},
      {"float 32768", Value(32768.0f),
       {"true", "!float out of byte range", "!float out of short range", "32768", "32768", "32768", "32768",
        toString}},
      {"float 2147483648", Value(2147483648.0f),
       {"true", "!float out of byte range", "!float out of short range", "!float out of integer range",
        "2147483648", "2.14748365e+09", "2147483648", toString}},
      {"float 2^63", Value(9223372036854775808.0f),
       {"true", "!float out of byte range", "!float out of short range", "!float out of integer range",
        "!Float out of long range", "9.22337204e+18", "9.2233720368547758e+18", toString}},
      {"float NaN", Value(floatNan),
       {"true", "!float out of byte range", "!float out of short range", "!float out of integer range",
        "!Float out of long range", "nan", "nan", toString}},
      {"double 255.5", Value(255.5),
       {"true", "!double out of byte range", "255", "255", "255", "255.5", "255.5", toString}},
      {"double 255", Value(255.0), {"true", "255", "255", "255", "255", "255", "255", toString}},
      {"double -0.5", Value(-0.5), {"true", "!double out of byte range", "0", "0", "0", "-0.5", "-0.5", toString}},
      {"double 2147483647", Value(2147483647.0),
       {"true", "!double out of byte range", "!double out of short range", "2147483647", "2147483647",
        "2.14748365e+09", "2147483647", toString}},
      {"double 2147483647.5", Value(2147483647.5),
       {"true", "!double out of byte range", "!double out of short range", "!double out of integer range",
        "2147483647", "2.14748365e+09", "2147483647.5", toString}},
      {"double -32769", Value(-32769.0),
       {"true", "!double out of byte range", "!double out of short range", "-32769", "-32769", "-32769",
        "-32769", toString}},
      {"double 2^63", Value(9223372036854775808.0),
       {"true", "!double out of byte range", "!double out of short range", "!double out of integer range",
        "!Double out of long range", "9.22337204e+18", "9.2233720368547758e+18", toString}},
      {"double -2^63", Value(-9223372036854775808.0),
       {"true", "!double out of byte range", "!double out of short range", "!double out of integer range",
        "-9223372036854775808", "-9.22337204e+18", "-9.2233720368547758e+18", toString}},
      {"double 1e300", Value(1e300),
       {"true", "!double out of byte range", "!double out of short range", "!double out of integer range",
        "!Double out of long range", "inf", "1.0000000000000001e+300", toString}},
      {"double rounding to the largest float", Value(3.402823466385289e38),
       {"true", "!double out of byte range", "!double out of short range", "!double out of integer range",
        "!Double out of long range", "3.40282347e+38", "3.402823466385289e+38", toString}},
      {"double NaN", Value(nan),
       {"true", "!double out of byte range", "!double out of short range", "!double out of integer range",
        "!Double out of long range", "nan", "nan", toString}},
      {"string empty", Value(""), {"false", toInt, toInt, toInt, toUint, toDouble, toDouble, "''"}},
      {"string abc", Value(std::string("abc")), {"true", toInt, toInt, toInt, toUint, toDouble, toDouble, "'abc'"}},
      {"string without text", Value(Json::stringValue),
       {"false", toInt, toInt, toInt, toUint, toDouble, toDouble, "''"}},
      {"bool true", Value(true), {"true", "1", "1", "1", "1", "1", "1", "'true'"}},
      {"bool false", Value(false), {"false", "0", "0", "0", "0", "0", "0", "'false'"}},
      {"array empty", Value(Json::arrayValue),
       {"false", toInt, toInt, toInt, toUint, toDouble, toDouble, toString}},
      {"object", objectWithMember(), {"true", toInt, toInt, toInt, toUint, toDouble, toDouble, toString}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Value& v = row.value;
    const std::vector<std::string> actual = {
        convert([&] { return v.asBool(); }),   convert([&] { return v.asByte(); }),
        convert([&] { return v.asShort(); }),  convert([&] { return v.asInt(); }),
        convert([&] { return v.asLong(); }),   convert([&] { return v.asFloat(); }),
        convert([&] { return v.asDouble(); }), convert([&] { return v.asString(); }),
    };
    // Compares the whole list, so a failure prints the eight results side by side along with the
    // row name from the trace.
    EXPECT_EQ(row.expected, actual);
  }
}

TEST(ValueTest, KindsAndTests) {
  struct Case {
    Value value;
    Json::ValueType type;
    bool array, object, integral;
  };
  // A null value answers yes to both isArray and isObject, in keeping with its turning into either
  // on first use. Booleans count as integral, while 1.0 does not despite being whole.
  const Case cases[] = {
      {Value(), Json::nullValue, true, true, false},
      {Value(uint8_t{1}), Json::byteValue, false, false, true},
      {Value(int16_t{1}), Json::shortValue, false, false, true},
      {Value(1), Json::intValue, false, false, true},
      {Value(int64_t{1}), Json::longValue, false, false, true},
      {Value(1.0f), Json::floatValue, false, false, false},
      {Value(1.0), Json::doubleValue, false, false, false},
      {Value("1"), Json::stringValue, false, false, false},
      {Value(true), Json::booleanValue, false, false, true},
      {Value(Json::arrayValue), Json::arrayValue, true, false, false},
      {Value(Json::objectValue), Json::objectValue, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    EXPECT_EQ(c.type, c.value.type());
    EXPECT_EQ(c.array, c.value.isArray());
    EXPECT_EQ(c.object, c.value.isObject());
    EXPECT_EQ(c.integral, c.value.isIntegral());
    EXPECT_EQ(c.type == Json::stringValue, c.value.isString());
    EXPECT_EQ(c.type == Json::booleanValue, c.value.isBool());
  }
}

TEST(ValueTest, MembersInByteOrderOfTheirNames) {
  Value object;
  object["b"] = 1;
  object["a"] = 2;
  object["B"] = 3;
  object[std::string("\xc3\xa4")] = 4;
  object["a"] = 5;  // a second assignment replaces
  // Bytes compare as unsigned: B is 0x42, a is 0x61, b is 0x62, and the two-byte name starts with
  // 0xC3. Compared as signed chars, that last name would come first.
  EXPECT_EQ((std::vector<std::string>{"B", "a", "b", "\xc3\xa4"}), object.getMemberNames());
  EXPECT_EQ(4u, object.size());
  EXPECT_EQ(5, object.get("a").asInt());
  EXPECT_TRUE(Value().getMemberNames().empty());
}

// A name that is a prefix of another sorts before it, so a comparison that looks at several
// leading bytes at once must still respect where the shorter name ends.
TEST(ValueTest, NamesSharingTheirFirstBytesOrderByteWise) {
  Value object;
  for (const char* name : {"ab", "", "a", "\xc3\xa4x", "\xc3\xa4", "b"}) object[name] = 1;
  EXPECT_EQ((std::vector<std::string>{"", "a", "ab", "b", "\xc3\xa4", "\xc3\xa4x"}), object.getMemberNames());
  EXPECT_TRUE(object.isMember("ab"));
  EXPECT_TRUE(object.isMember(""));
  // This single byte begins two stored names but equals neither, so a prefix match must not count
  // as membership.
  EXPECT_FALSE(object.isMember("\xc3"));
}

TEST(ValueTest, ConstLookupNeverInserts) {
  Value object;
  object["present"] = true;
  const Value& constObject = object;
  // Checks the address, not just the type: isMember relies on getting the shared null itself, and
  // a copy of it would make absent members look present.
  EXPECT_EQ(&Value::null, &constObject.get("x"));
  EXPECT_FALSE(constObject.isMember("x"));
  EXPECT_EQ(1u, object.size());
  EXPECT_EQ(&Value::null, &constObject.get(0));   // an object read by index
  EXPECT_EQ(&Value::null, &Value().get("x"));    // a null value read by name
  EXPECT_EQ(&Value::null, &Value(5).get(2));     // a scalar read by index
  // Merely naming a member through the writing operator inserts it with a null value. From then on
  // it counts as present, although its type is the same as that of an absent one.
  object["x"];
  EXPECT_TRUE(object.isMember("x"));
  EXPECT_EQ(Json::nullValue, object.get("x").type());
  EXPECT_EQ(2u, object.size());
  // Writing access to the wrong kind of value throws, where the const reads above quietly gave
  // null. The existing object must not be replaced by an array.
  EXPECT_THROW(object[0u], std::runtime_error);
  Value number(5);
  EXPECT_THROW(number["x"], std::runtime_error);
}

TEST(ValueTest, SparseArraysAndResize) {
  Value array;
  // The null value becomes an array holding a single entry, at index 5. The size follows from that
  // index, and the five gaps read as null.
  array[5] = "five";
  EXPECT_EQ(Json::arrayValue, array.type());
  EXPECT_EQ(6u, array.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Json::nullValue, array.get(i).type()) << i;
  EXPECT_EQ("five", array.get(5).asString());

  // Growing to 8 stores index 7 alone, so the array now has two entries, 5 and 7.
  array.resize(8);
  EXPECT_EQ(8u, array.size());
  array.resize(3);
  EXPECT_EQ(0u, array.size());  // elements 3 and above went, and nothing was left below them
  array[1] = 1;
  array[2] = 2;
  // Index 2 goes and index 1 stays, which gives size 2 even though index 0 was never stored.
  array.resize(2);
  EXPECT_EQ(2u, array.size());
  EXPECT_EQ(&Value::null, &static_cast<const Value&>(array).get(2));

  Value fromNull;
  // The size already matches, but the type must still change from null to array.
  fromNull.resize(0);
  EXPECT_EQ(Json::arrayValue, fromNull.type());
  EXPECT_EQ(0u, fromNull.size());

  Value object = objectWithMember();
  // Clearing drops the children and keeps the kind, so the object does not fall back to null. On a
  // scalar it does nothing, as checked below.
  object.clear();
  EXPECT_EQ(Json::objectValue, object.type());
  EXPECT_EQ(0u, object.size());
  Value scalar(3);
  scalar.clear();
  EXPECT_EQ(3, scalar.asInt());
}

TEST(ValueTest, CopiesAreDeepAndAssignmentKeepsOwnComments) {
  Value source;
  // One statement builds two levels: source becomes an object, and its new null member list
  // becomes an array.
  source["list"][0] = "x";
  // The explicit length 8 keeps the NUL and the three letters after it in the std::string;
  // otherwise it would already end after four characters.
  source["name"] = std::string("with\0nul", 8);  // a text ends at its NUL
  source.setComment("// about the source", Json::commentBefore);
  Value copy(source);
  // A shared map would let this write reach source as well, which the next check would reveal.
  copy["list"][0] = "changed";
  EXPECT_EQ("x", source.get("list").get(0).asString());
  EXPECT_EQ("with", copy.get("name").asString());
  EXPECT_EQ("// about the source", copy.getComment(Json::commentBefore));

  Value target(7);
  target.setComment("// about the target", Json::commentAfter);
  // Unlike copy construction above, assignment transfers the contents and leaves comments alone:
  // the source's comment does not arrive, and the target's own survives.
  target = source;
  EXPECT_EQ(Json::objectValue, target.type());
  EXPECT_FALSE(target.hasComment(Json::commentBefore));
  EXPECT_EQ("// about the target", target.getComment(Json::commentAfter));

  Value a(1), b("two");
  a.setComment("/* a */", Json::commentBefore);
  // The contents change places, but the comment stays with a, which now holds the text.
  a.swap(b);
  EXPECT_EQ("two", a.asString());
  EXPECT_EQ(1, b.asInt());
  EXPECT_TRUE(a.hasComment(Json::commentBefore));
}

TEST(ValueTest, Comments) {
  Value v;
  // No comment was ever set, so the queries have to cope with storage that does not exist yet.
  EXPECT_FALSE(v.hasComment(Json::commentAfterOnSameLine));
  EXPECT_EQ("", v.getComment(Json::commentAfterOnSameLine));
  try {
    v.setComment("no slash", Json::commentBefore);
    // Reached only if the call above did not throw.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Comments must start with /", e.what());
  }
  v.setComment("/* first */", Json::commentAfterOnSameLine);
  v.setComment("// second", Json::commentAfterOnSameLine);
  EXPECT_EQ("// second", v.getComment(Json::commentAfterOnSameLine));
  // An empty text passes the leading slash check and serves to remove a comment.
  v.setComment("", Json::commentAfterOnSameLine);
  EXPECT_FALSE(v.hasComment(Json::commentAfterOnSameLine));
}

TEST(ValueTest, AllocatorDuplicatesWithATerminator) {
  Json::ValueAllocator* allocator = Json::valueAllocator();
  ASSERT_NE(nullptr, allocator);
  // The length stops the copy inside the source, where there is no terminator, so the result is a
  // proper C string only if one is added.
  char* part = allocator->duplicateStringValue("abcdef", 3);
  EXPECT_STREQ("abc", part);
  allocator->releaseStringValue(part);
  char* whole = allocator->duplicateStringValue("abcdef");
  EXPECT_STREQ("abcdef", whole);
  allocator->releaseStringValue(whole);
  // Releasing null has to be harmless, because Value's destructor passes unset comment slots as
  // null.
  allocator->releaseStringValue(nullptr);
}

}  // namespace
