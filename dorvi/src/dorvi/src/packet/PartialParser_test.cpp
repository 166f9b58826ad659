/*
 * Drives PartialParser::parse with byte ranges cut from JSON-like streams and checks which
 * documents come out, how many bytes each call takes and what state is left. The parser state and
 * the document string go from call to call, so a document may span many pieces. Since parse only
 * appends, the caller empties the string after a completed document before going on. Fixed streams
 * are cut at several sizes, and then byte counts, the size limit and random input are covered.
 */
#include "DORVI/PartialParser.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DORVI/Exception.h"

namespace {

using DORVI::PartialParser;

// Feeds a stream in pieces of `step` bytes and collects the completed documents.
std::vector<std::string> split(const std::string& stream, size_t step, PartialParser& state) {
  std::vector<std::string> documents;
  std::string document;
  for (size_t offset = 0; offset < stream.size();) {
    const size_t piece = std::min(step, stream.size() - offset);
    const char* begin = stream.data() + offset;
    const char* end = begin + piece;
    // A call stops right after the document it completes, so one piece can need several calls.
    // Each call must take at least one byte or this loop would not end.
    while (begin != end) {
      bool complete = false;
      const int used = PartialParser::parse(state, begin, end, document, complete);
      EXPECT_GT(used, 0);
      begin += used;
      if (complete) {
        documents.push_back(document);
        document.clear();
      } else {
        EXPECT_EQ(begin, end);
      }
    }
    offset += piece;
  }
  return documents;
}

TEST(PartialParserTest, SplitsStreamsInAnyPieces) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> documents;
  };
  // Between documents strings are still tracked, so the brace in "quoted {" opens nothing. Closers
  // there are dropped, while one that doesn't match inside a document is kept: in {"a":]} the ]
  // finds arrayDepth 0, changes no count, and the } completes the document.
  const Case cases[] = {
      {"blanks inside", "{ \"theString\" : \"theValue\" }", {"{ \"theString\" : \"theValue\" }"}},
      {"braces in strings", "{\"theString{\":\"{theValue\"}", {"{\"theString{\":\"{theValue\"}"}},
      {"escaped quote", "{\"a\":\"x\\\"}\"}", {"{\"a\":\"x\\\"}\"}"}},
      {"escaped backslash", "{\"a\":\"x\\\\\"}", {"{\"a\":\"x\\\\\"}"}},
      {"two documents", "{\"a\":1}\n[2,{\"b\":[]}]", {"{\"a\":1}", "[2,{\"b\":[]}]"}},
      {"array of objects", "[{\"a\":1},{\"b\":2}]", {"[{\"a\":1},{\"b\":2}]"}},
      {"bytes between documents", "12 \"quoted {\" \r\n{}x[]", {"{}", "[]"}},
      {"nothing but scalars", "12 \"t\" true", {}},
      {"stray closers", "} ] }{\"a\":{}} ]{\"b\":1}", {"{\"a\":{}}", "{\"b\":1}"}},
      {"mismatched closer", "{\"a\":]}[1]", {"{\"a\":]}", "[1]"}},
  };
  for (const Case& c : cases) {
    // Step 1 also cuts between a backslash and the byte it escapes, which works only because the
    // escaped flag outlives the call.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      PartialParser state;
      EXPECT_EQ(c.documents, split(c.stream, step, state));
      EXPECT_EQ(0, state.objectDepth);
      EXPECT_EQ(0, state.arrayDepth);
      EXPECT_FALSE(state.inString);
    }
  }
}

TEST(PartialParserTest, CountsAndCompletion) {
  const std::string text = "{ \"theString\": \"theValue\" }";
  ASSERT_EQ(27u, text.size());
  PartialParser state;
  std::string document;
  bool complete = false;
  EXPECT_EQ(27, PartialParser::parse(state, text.data(), text.data() + text.size(), document, complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(text, document);

  // One byte per call: every call before the last closing brace consumes its byte and completes nothing.
  document.clear();
  // The same state serves again without a reset, because completing a document brings both depths
  // back to 0.
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(1, PartialParser::parse(state, &text[i], &text[i] + 1, document, complete));
    EXPECT_EQ(i + 1 == text.size(), complete) << i;
  }

  // Two documents in one buffer: the first call stops right after the first.
  const std::string two = "{\"a\":1}\n{\"b\":2}";
  document.clear();
  EXPECT_EQ(7, PartialParser::parse(state, two.data(), two.data() + two.size(), document, complete));
  EXPECT_TRUE(complete);
  document.clear();
  // The newline is taken but not kept: 1 + 7 = 8 bytes used, 7 in the document.
  EXPECT_EQ(8, PartialParser::parse(state, two.data() + 7, two.data() + two.size(), document, complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ("{\"b\":2}", document);
}

TEST(PartialParserTest, OversizedDocumentIsRefused) {
  PartialParser state;
  std::string document;
  bool complete = false;
  const std::string head = "{\"a\":\"";
  EXPECT_EQ(6, PartialParser::parse(state, head.data(), head.data() + head.size(), document, complete, 16));
  const std::string body(20, 'x');
  // The 6 bytes kept so far plus 20 make 26, above 16. The throw resets the state but leaves those
  // bytes in the document, so it has to be cleared before the next use.
  EXPECT_THROW(PartialParser::parse(state, body.data(), body.data() + body.size(), document, complete, 16),
               DORVI::InternalException);
  EXPECT_EQ(0, state.objectDepth);
  EXPECT_FALSE(state.inString);
  // A document within the limit still passes, also at exactly the limit.
  document.clear();
  // 6 + 8 + 2 = 16 bytes; only a larger size is refused.
  const std::string fits = "{\"a\":\"01234567\"}";
  ASSERT_EQ(16u, fits.size());
  EXPECT_EQ(16, PartialParser::parse(state, fits.data(), fits.data() + fits.size(), document, complete, 16));
  EXPECT_TRUE(complete);
}

TEST(PartialParserTest, RandomStreamsKeepTheCountsSound) {
  const char alphabet[] = "{}[]\"\\ a:,1\n";
  // The fixed seed gives the same streams on every run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string stream(1 + random() % 200, ' ');
    // The - 1 leaves out the terminating zero of the literal.
    for (char& c : stream) c = alphabet[random() % (sizeof alphabet - 1)];
    PartialParser state;
    std::string document;
    for (size_t offset = 0; offset < stream.size();) {
      const size_t piece = 1 + random() % 9;
      const char* begin = stream.data() + offset;
      const char* end = begin + std::min(piece, stream.size() - offset);
      bool complete = false;
      const int used = PartialParser::parse(state, begin, end, document, complete);
      ASSERT_GE(state.objectDepth, 0);
      ASSERT_GE(state.arrayDepth, 0);
      ASSERT_LE(used, end - begin);
      if (complete) {
        // The shortest document is an opener and its closer, as in {}.
        ASSERT_GE(document.size(), 2u);
        EXPECT_TRUE(document.front() == '{' || document.front() == '[') << document;
        EXPECT_TRUE(document.back() == '}' || document.back() == ']') << document;
        document.clear();
      } else {
        ASSERT_EQ(end - begin, used);
      }
      offset += static_cast<size_t>(used);
    }
  }
}

}  // namespace
