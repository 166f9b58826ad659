/*
 * Pins down the text that the JSON writers give for values, from scalars up to nested and
 * commented documents, and checks that number text survives a round trip through Json::Reader.
 * Fixed tables hold exact strings. Two loops over pseudo-random bit patterns then cover doubles
 * and floats at large, one by reading the text back, the other by comparing it with printfModel,
 * which builds the same text from snprintf. The last test switches the process-wide locale, so its
 * switch, its writing and reading, and its restore have to stay in that order.
 */
#include "json/Writer.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/Reader.h"

namespace {

using Json::Value;

// A double gets 16 significant digits, then loses its trailing zeros but one: 1.500000000000000
// becomes 1.50 and 2.000000000000000 becomes 2.0. An exponent form keeps its zeros. 1e15 uses up
// all 16 digits before the point, which is then dropped.
TEST(WriterTest, ScalarTexts) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(uint8_t{255}), "255"},
      {Value(int16_t{-32768}), "-32768"},
      {Value(INT32_MIN), "-2147483648"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(INT64_MAX), "9223372036854775807"},
      {Value(1.5), "1.50"},
      {Value(-1.5), "-1.50"},
      {Value(2.0), "2.0"},
      {Value(10.0), "10.0"},
      {Value(0.1), "0.10"},
      {Value(0.25), "0.250"},
      {Value(0.0), "0.0"},
      {Value(1e20), "1.000000000000000e+20"},
      {Value(1e-300), "1.000000000000000e-300"},
      {Value(1000000000000000.0), "1000000000000000"},
      {Value(123456.789), "123456.7890"},
      {Value(0.1f), "0.1000000014901161"},
      {Value(0.5f), "0.50"},
      // Where 16 digits would read back as another double, 17 are written.
      {Value(0.30000000000000004), "0.30000000000000004"},
      {Value(5e-324), "4.940656458412465e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(""), "\"\""},
      {Value(Json::stringValue), "\"\""},
      {Value("tab\there \x01 \x1f"), "\"tab\\there \\u0001 \\u001F\""},
      {Value("a/b \x7f \xc3\xa4"), "\"a/b \x7f \xc3\xa4\""},
      {Value("\"quoted\" back\\slash \b\f\n\r"), "\"\\\"quoted\\\" back\\\\slash \\b\\f\\n\\r\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, Json::valueToString(c.value));
    EXPECT_EQ(c.text, Json::FastWriter().write(c.value));
    // The styled writer ends its text with a line break; the other two do not.
    EXPECT_EQ(std::string(c.text) + "\n", Json::StyledWriter().write(c.value));
  }
}

TEST(WriterTest, FastWriter) {
  Value object;
  // Inserted as b, a, c to show that members are written in key order. Setting element 2 of a new
  // array also creates elements 0 and 1, which are written as null.
  object["b"] = 1;
  object["a"] = true;
  object["c"][2] = "x";
  object["d"] = Value(Json::objectValue);
  object["e"] = Value(Json::arrayValue);
  object["f"]["g"] = Value();
  EXPECT_EQ("{\"a\":true,\"b\":1,\"c\":[null,null,\"x\"],\"d\":{},\"e\":[],\"f\":{\"g\":null}}",
            Json::FastWriter().write(object));
  EXPECT_EQ("{}", Json::FastWriter().write(Value(Json::objectValue)));
}

Value digits(int count) {
  Value array(Json::arrayValue);
  // One-character elements make the line length depend on the count alone: 23 take 2 + 23 + 22 * 2
  // + 2 = 71 characters and stay on one line, 24 would take 74 and are written one per line.
  for (int i = 0; i < count; ++i) array[i] = i % 10;
  return array;
}

TEST(WriterTest, StyledWriter) {
  Value example;
  example["a"] = 1;
  example["b"][0] = 1;
  example["b"][1] = 2;
  example["c"] = Value(Json::objectValue);

  // A non-empty array inside an array breaks the outer one into lines, however short it is; empty
  // inner arrays do not.
  Value nestedNonEmpty;
  nestedNonEmpty[0][0] = 1;
  nestedNonEmpty[0][1] = 2;
  Value nestedEmpty;
  nestedEmpty[0] = Value(Json::arrayValue);
  nestedEmpty[1] = Value(Json::arrayValue);
  Value deep;
  deep["list"][0]["x"] = 1;
  deep["list"][1] = "y";

  auto lines = [](int count) {
    std::string text = "[\n";
    for (int i = 0; i < count; ++i) text += "   " + std::to_string(i % 10) + (i + 1 < count ? ",\n" : "\n");
    return text + "]\n";
  };
  std::string oneLine23 = "[ ";
  for (int i = 0; i < 23; ++i) oneLine23 += std::to_string(i % 10) + (i < 22 ? ", " : " ]\n");

  struct Case {
    const char* name;
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {"example", example, "{\n   \"a\" : 1,\n   \"b\" : [ 1, 2 ],\n   \"c\" : {}\n}\n"},
      {"empty object", Value(Json::objectValue), "{}\n"},
      {"empty array", Value(Json::arrayValue), "[]\n"},
      {"23 digits", digits(23), oneLine23},
      {"24 digits", digits(24), lines(24)},
      {"25 digits", digits(25), lines(25)},
      {"non-empty inner array", nestedNonEmpty, "[\n   [ 1, 2 ]\n]\n"},
      {"empty inner arrays", nestedEmpty, "[ [], [] ]\n"},
      {"object in array in object", deep,
       "{\n   \"list\" : [\n      {\n         \"x\" : 1\n      },\n      \"y\"\n   ]\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, Json::StyledWriter().write(c.value));
    EXPECT_EQ(c.text, c.value.toStyledString());
  }
}

TEST(WriterTest, StyledWriterKeepsComments) {
  Json::Reader reader;
  Value root;
  // The comment behind the comma has to stay with "a", and its \r\n comes back as \n. The parsed
  // root carries the comments, so the styled writer can repeat them while the fast writer leaves
  // them out.
  ASSERT_TRUE(reader.parse("/* head */\n{\n\"a\" : 1, // one\r\n\"b\" : 2\n}\n// tail", root));
  EXPECT_EQ("/* head */\n{\n   \"a\" : 1, // one\n   \"b\" : 2\n}\n// tail\n\n", Json::StyledWriter().write(root));
  EXPECT_EQ("{\"a\":1,\"b\":2}", Json::FastWriter().write(root));
}

TEST(WriterTest, DoublesReadBackExactly) {
  // The fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937_64 random(20261216);
  Json::Reader reader;
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // An all-ones exponent means infinity or NaN, and NaN would fail the comparison below because
    // it is unequal to itself.
    if (!std::isfinite(d)) continue;
    // The shift leaves 44 bits, so the cast cannot turn negative and d lies between 0 and about
    // 1.76e10.
    if (i % 2) d = static_cast<double>(static_cast<int64_t>(bits >> 20)) / 1000.0;  // everyday magnitudes
    const std::string text = Json::FastWriter().write(Value(d));
    Value back;
    ASSERT_TRUE(reader.parse(text, back)) << text;
    ASSERT_EQ(d, back.asDouble()) << text;

    const float f = static_cast<float>(d);
    if (!std::isfinite(f)) continue;
    const std::string floatText = Json::FastWriter().write(Value(f));
    ASSERT_TRUE(reader.parse(floatText, back)) << floatText;
    ASSERT_EQ(f, back.asFloat()) << floatText;
  }
}

// printf's "%#.<digits>g" with the writers' trimming, as an independent model of their double text.
std::string printfModel(double d, int digits) {
  char buffer[64];
  // The # flag keeps the point and the trailing zeros that plain %g drops, so the trimming below
  // decides how many remain.
  std::snprintf(buffer, sizeof buffer, "%#.*g", digits, d);
  std::string text = buffer;
  if (text.back() == '.') return text.substr(0, text.size() - 1);
  if (text.back() != '0') return text;
  size_t kept = text.size() - 1;
  while (kept > 0 && text[kept] == '0') --kept;
  // Walks back from the last non-zero character. Meeting the point first means a plain fraction,
  // which keeps one zero: 0.2500000000000000 gives 0.250. Meeting a sign first means the zeros
  // belong to an exponent such as e+20, and the text stays whole.
  for (size_t i = kept + 1; i-- > 0;) {
    if (text[i] == '.') return text.substr(0, kept + 2);
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return text;
}

TEST(WriterTest, DoubleTextFollowsPrintf) {
  std::mt19937_64 random(1216);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    if (i % 3 == 1) d = static_cast<double>(static_cast<int64_t>(bits >> 30)) / 100.0;
    // A 24-bit integer scaled by 2^-40 to 2^39 fits a float exactly, so in these rounds d and f
    // are the same number.
    if (i % 3 == 2) d = std::ldexp(static_cast<double>(bits >> 40), static_cast<int>(i % 80) - 40);
    std::string expected = printfModel(d, 16);
    // 0.30000000000000004 needs the longer form: its 16-digit text is 0.30, which reads back as
    // 0.3.
    if (std::strtod(expected.c_str(), nullptr) != d) expected = printfModel(d, 17);
    ASSERT_EQ(expected, Json::valueToString(d)) << i;
    const float f = static_cast<float>(d);
    if (std::isfinite(f)) {
      // Floats have no 17-digit retry, since nine significant digits already tell any two of them
      // apart.
      ASSERT_EQ(printfModel(f, 16), Json::valueToString(Value(f))) << i;
    }
  }
}

// Under a locale whose decimal separator is a comma, number text keeps its point in both directions.
TEST(WriterTest, NumberTextIgnoresTheLocale) {
  // Copied, because the string setlocale returns may be overwritten by the next call.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const char* name = std::setlocale(LC_ALL, "de_DE.ISO-8859-1");
  // A failed setlocale changes nothing, so leaving the test here needs no restore.
  ASSERT_NE(nullptr, name) << "scripts/bootstrap builds the locale de_DE.ISO-8859-1";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ("1,5", probe);  // the locale really writes a comma

  Value document;
  document["x"] = 1.5;
  document["y"] = 0.1f;
  document["z"][0] = -2.25e-7;
  const std::string compact = Json::FastWriter().write(document);
  const std::string styled = Json::StyledWriter().write(document);
  Json::Reader reader;
  Value back;
  const bool parsed = reader.parse(compact, back);
  // Restored ahead of the checks, because a failing ASSERT_TRUE returns from the test and would
  // leave the comma locale to later ones.
  std::setlocale(LC_ALL, previous.c_str());

  EXPECT_EQ("{\"x\":1.50,\"y\":0.1000000014901161,\"z\":[-2.250000000000000e-07]}", compact);
  EXPECT_EQ("{\n   \"x\" : 1.50,\n   \"y\" : 0.1000000014901161,\n   \"z\" : [ -2.250000000000000e-07 ]\n}\n", styled);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(1.5, back.get("x").asDouble());
  EXPECT_EQ(0.1f, back.get("y").asFloat());
  EXPECT_EQ(-2.25e-7, back.get("z").get(0).asDouble());
}

}  // namespace
