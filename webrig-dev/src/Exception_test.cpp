/*
 * Checks conversion both ways, copying, logging on request and the replacement of malformed text.
 */
#include "webrig/Exception.h"

#include <gtest/gtest.h>

#include "testing/LogCapture.h"

namespace {

TEST(WebrigException, ConvertsThroughUtf8AndLogsWhenAsked) {
  kyrtest::LogCapture log;
  webrig::Exception wide(L"Stra\u00DFe \U0001F600", true);
  // The literal is split because \x takes every hex digit that follows, so "\x9Fe" would be one
  // escape.
  EXPECT_STREQ(wide.what(), "Stra\xC3\x9F" "e \xF0\x9F\x98\x80");
  webrig::Exception narrow("\xC3\xA9t\xC3\xA9", false);
  EXPECT_STREQ(narrow.whatW(), L"\u00E9t\u00E9");
  const webrig::Exception copy = narrow;
  EXPECT_STREQ(copy.whatW(), L"\u00E9t\u00E9");
  // Only the first object logs; log=false and copying add nothing.
  EXPECT_EQ(log.count("webrig.Exception", "WARN"), 1u);
  EXPECT_EQ(log.count(""), 1u);
}

TEST(WebrigException, InvalidUtf8StillGivesAText) {
  webrig::Exception bad("a\xFF" "b", false);
  EXPECT_STREQ(bad.whatW(), L"a\uFFFDb");
  // A lone surrogate has no valid UTF-8 form.
  webrig::Exception surrogate(std::wstring(1, static_cast<wchar_t>(0xD800)).c_str(), false);
  EXPECT_STREQ(surrogate.what(), "?");
}

}  // namespace
