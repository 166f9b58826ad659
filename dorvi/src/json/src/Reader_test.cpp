#include "json/Reader.h"

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/Writer.h"

namespace {

using Json::Reader;
using Json::Value;

Value parsed(const std::string& text) {
  Reader reader;
  Value root;
  EXPECT_TRUE(reader.parse(text, root)) << text;
  return root;
}

TEST(ReaderTest, NumbersTakeTheSmallestKindThatHoldsThem) {
  struct Case {
    const char* text;
    Json::ValueType type;
    const char* written;  // the value as the compact writer writes it
  };
  const Case cases[] = {
      {"0", Json::byteValue, "0"},
      {"255", Json::byteValue, "255"},
      {"256", Json::shortValue, "256"},
      {"-1", Json::shortValue, "-1"},
      {"-32768", Json::shortValue, "-32768"},
      {"-32769", Json::intValue, "-32769"},
      {"70000", Json::intValue, "70000"},
      {"2147483647", Json::intValue, "2147483647"},
      {"2147483648", Json::longValue, "2147483648"},
      {"3000000000", Json::longValue, "3000000000"},
      // The whole signed 64-bit range reads exactly.
      {"9223372036854775799", Json::longValue, "9223372036854775799"},
      {"9223372036854775800", Json::longValue, "9223372036854775800"},
      {"9223372036854775807", Json::longValue, "9223372036854775807"},
      {"-9223372036854775808", Json::longValue, "-9223372036854775808"},
      // Beyond it, doubles.
      {"9223372036854775808", Json::doubleValue, "9.223372036854776e+18"},
      {"-9223372036854775809", Json::doubleValue, "-9.223372036854776e+18"},
      {"123456789012345678901234567890", Json::doubleValue, "1.2345678901234568e+29"},
      {"1.0", Json::doubleValue, "1.0"},
      {"1e2", Json::doubleValue, "100.0"},
      {"1E+2", Json::doubleValue, "100.0"},
      {"-0.5", Json::doubleValue, "-0.50"},
      {"1-2", Json::doubleValue, "1.0"},
      {"0.1000000000000000055511151231257827021181583404541015625", Json::doubleValue, "0.10"},
      {"-", Json::byteValue, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parsed(c.text);
    EXPECT_EQ(c.type, v.type());
    EXPECT_EQ(c.written, Json::FastWriter().write(v));
  }
  EXPECT_EQ(INT64_MAX, parsed("9223372036854775807").asLong());
  EXPECT_EQ(INT64_MIN, parsed("-9223372036854775808").asLong());
}

TEST(ReaderTest, ErrorTexts) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Syntax error: value, object or array expected."},
      {"   ", "Syntax error: value, object or array expected."},
      {"[1,]", "Syntax error: value, object or array expected."},
      {"[nul]", "Syntax error: value, object or array expected."},
      {"[1 2]", "Missing ',' or ']' in array declaration"},
      {"[truex]", "Missing ',' or ']' in array declaration"},
      {"[1", "Missing ',' or ']' in array declaration"},
      {"{\"a\":1 /* no comma */ \"b\":2}", "Missing ',' or '}' in object declaration"},
      {"{\"a\":1,}", "Missing '}' or object member name"},
      {"{1:2}", "Missing '}' or object member name"},
      {"{\"a\" 1}", "Missing ':' after object member name"},
      {"[--1]", "'--1' is not a number."},
      {"[\"\\q\"]", "Bad escape sequence in string"},
      {"[\"\\u12\"]", "Bad unicode escape sequence in string: four digits expected."},
      {"[\"\\u12g4\"]", "Bad unicode escape sequence in string: hexadecimal digit expected."},
      {"[\"\\ud83d\"]", "additional six characters expected to parse unicode surrogate pair."},
      {"[\"\\ud83dabcdef\"]", "expecting another \\u token to begin the second half of a unicode surrogate pair"},
      {"[\"\\ud83d\\u12x4\"]", "Bad unicode escape sequence in string: hexadecimal digit expected."},
      {"[/ comment]", "Syntax error: value, object or array expected."},
      {"[1 /* open comment", "Missing ',' or ']' in array declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader;
    Value root;
    EXPECT_FALSE(reader.parse(c.text, root));
    const std::vector<std::string> messages = reader.errorMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(c.message, messages[0]);
  }
  // The list lasts one parse.
  Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse("[1 2]", root));
  EXPECT_TRUE(reader.parse("[1, 2]", root));
  EXPECT_TRUE(reader.errorMessages().empty());
}

TEST(ReaderTest, OnlyTheFirstValueIsRead) {
  const Value first = parsed("{\"a\":1} {\"b\":2}");
  EXPECT_EQ((std::vector<std::string>{"a"}), first.getMemberNames());
  EXPECT_TRUE(parsed("truex").asBool());
  // The root is replaced by what is read.
  Reader reader;
  Value root;
  root["old"] = 1;
  ASSERT_TRUE(reader.parse("[5]", root));
  EXPECT_EQ(Json::arrayValue, root.type());
  // A repeated name keeps the last value; an empty name may close an object after it.
  EXPECT_EQ(2, parsed("{\"a\":1,\"a\":2}").get("a").asInt());
  EXPECT_EQ(1u, parsed("{\"\":1,}").size());
}

TEST(ReaderTest, Strings) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {"\"\\u00e9\"", "\xc3\xa9"},
      {"\"\\u00E9\"", "\xc3\xa9"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\u20ac\"", "\xe2\x82\xac"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"raw \xc3\xa4 bytes\"", "raw \xc3\xa4 bytes"},
      {"\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, parsed(c.text).asString());
  }
}

TEST(ReaderTest, CommentsAreAttached) {
  const Value root = parsed("// before\n{\n  // about a\n  \"a\" : 1, // after a\n  \"b\" : [2 /* in */]\n}\n/* end */");
  EXPECT_EQ("// before\n", root.getComment(Json::commentBefore));
  EXPECT_EQ("// about a\n", root.get("a").getComment(Json::commentBefore));
  EXPECT_EQ("// after a\n", root.get("a").getComment(Json::commentAfterOnSameLine));
  EXPECT_EQ("/* in */", root.get("b").get(0).getComment(Json::commentAfterOnSameLine));
  EXPECT_EQ("/* end */", root.getComment(Json::commentAfter));

  // Without collecting, comments are skipped and attached nowhere.
  Reader reader;
  Value bare;
  ASSERT_TRUE(reader.parse("// before\n[1]", bare, false));
  EXPECT_FALSE(bare.hasComment(Json::commentBefore));
}

// A plain document and the same one with a comment (which only the token reader takes) give the same
// values: kinds, texts, escapes, nesting, a member named twice (the last one counts) and whitespace.
TEST(ReaderTest, CommentsChangeNoValue) {
  const char* documents[] = {
      "{\"b\":1,\"a\":[true,false,null,-0.5e3,70000,-129,9223372036854775807,18446744073709551616],"
      "\"c\":{\"x\":\"t\\u00e4\\n\\\"\",\"\\u0041\":{}}, \"d\" : [ [] , {} ]}",
      "{\"k\":1,\"k\":\"again\",\"j\":2}",
      "[\"only\"]",
      " 12 ",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const std::string plain = Json::FastWriter().write(parsed(text));
    const std::string commented = Json::FastWriter().write(parsed(std::string("/* c */ ") + text));
    EXPECT_EQ(plain, commented);
  }
  const Value twice = parsed("{\"k\":1,\"k\":\"again\"}");
  EXPECT_EQ(1u, twice.size());
  EXPECT_EQ("again", twice.get("k").asString());
}

// A value read into a root keeps the root's comments and drops its earlier content, whichever reader
// takes the document.
TEST(ReaderTest, RootKeepsItsComments) {
  for (const char* text : {"{\"a\":1}", "[1]", "\"s\"", "{\"a\":1} // after"}) {
    SCOPED_TRACE(text);
    Value root;
    root["old"] = "gone";
    root.setComment("// kept", Json::commentBefore);
    Reader reader;
    ASSERT_TRUE(reader.parse(text, root, false));
    EXPECT_FALSE(root.isMember("old"));
    EXPECT_EQ("// kept", root.getComment(Json::commentBefore));
  }
}

TEST(ReaderTest, StreamStopsAtByteFF) {
  Reader reader;
  Value root;
  std::istringstream whole("[1]\xff[2");
  ASSERT_TRUE(reader.parse(whole, root));
  EXPECT_EQ(1u, root.size());
  std::istringstream cut("[1,\xff 2]");
  EXPECT_FALSE(reader.parse(cut, root));
}

// Texts that stop in the middle of a token, in buffers with nothing after them (the sanitizer build sees
// any read past the end).
TEST(ReaderTest, ReadsNothingBeyondTheEnd) {
  for (const std::string text : {"[1 /* open *", "{\"a\":tru", "[\"abc\\", "[12", "//", "[1, /"}) {
    const std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    Json::Reader reader;
    Value root;
    EXPECT_FALSE(reader.parse(exact.get(), exact.get() + text.size(), root)) << text;
  }
  const std::string number = "[12]";
  Json::Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse(number.data(), number.data() + 3, root));
  EXPECT_TRUE(reader.parse(number.data() + 1, number.data() + 3, root));
  EXPECT_EQ(12, root.asInt());
}

TEST(ReaderTest, NestingIsBounded) {
  for (const char* open : {"[", "{\"a\":"}) {
    SCOPED_TRACE(open);
    const bool isArray = open[0] == '[';
    auto nested = [&](int depth) {
      std::string text;
      for (int i = 0; i < depth; ++i) text += open;
      text += "1";
      text += std::string(static_cast<size_t>(depth), isArray ? ']' : '}');
      return text;
    };
    Reader reader;
    Value root;
    EXPECT_TRUE(reader.parse(nested(Reader::maxNestingDepth), root));
    EXPECT_FALSE(reader.parse(nested(Reader::maxNestingDepth + 1), root));
    ASSERT_EQ(1u, reader.errorMessages().size());
    EXPECT_EQ("Nesting deeper than 512 levels", reader.errorMessages()[0]);
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_FALSE(reader.parse(std::string(1000000, open[0]), root));
  }
}

// Damaged documents (bytes changed, cut, repeated) never crash the reader, and whatever it accepts the
// writers turn into text it accepts again.
TEST(ReaderTest, DamagedDocumentsAreHandledSafely) {
  const std::string seeds[] = {
      "{\"payload\":{\"Dispatch\":{\"type\":156,\"invokeS\":{\"objectId\":-1}},\"name\":\"@DORVI\\u00e9\"}}",
      "[1, -2.5e-3, 9223372036854775807, \"a\\\"b\", true, null, [[], {}], /* c */ {\"k\" : [0.1]}] // end",
      "{\"s\":\"\\ud83d\\ude00\\t\", \"n\":-0, \"e\":1E+2}",
  };
  const char alphabet[] = "{}[]\",:\\/*-+.eE0123456789tfnu \n\x01\xff";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[i % 3];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + random() % 8); break;
        case 2: text.insert(at, text.substr(random() % text.size(), 1 + random() % 16)); break;
        default: text.resize(at); break;
      }
    }
    Json::Reader reader;
    Value root;
    const bool ok = reader.parse(text, root, false);
    // A comment in front sends the whole document through the token reader: the same verdict, the same
    // messages and the same values as the plain document, whichever way that one was read.
    Json::Reader tokens;
    Value tokenRoot;
    ASSERT_EQ(ok, tokens.parse("/**/" + text, tokenRoot, false)) << text;
    ASSERT_EQ(reader.errorMessages(), tokens.errorMessages()) << text;
    ASSERT_EQ(Json::FastWriter().write(root), Json::FastWriter().write(tokenRoot)) << text;
    if (!ok) {
      EXPECT_FALSE(reader.errorMessages().empty()) << text;
      continue;
    }
    for (const std::string& written : {Json::FastWriter().write(root), Json::StyledWriter().write(root)}) {
      Value again;
      // Doubles beyond the range are outside what the writers promise to write back readably.
      if (written.find("inf") != std::string::npos) continue;
      ASSERT_TRUE(Json::Reader().parse(written, again)) << text << " -> " << written;
      ASSERT_EQ(Json::FastWriter().write(root), Json::FastWriter().write(again)) << text;
    }
  }
}

}  // namespace
