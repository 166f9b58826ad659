#include "args/ArgumentDecoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ArgumentDecoding, PercentDecodingTable) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  for (const Case& c : std::vector<Case>{
           {L"My+App%20v2", L"My App v2"},
           {L"a+b%2Bc", L"a b+c"},
           {L"trailing%4", L"trailing%4"},
           {L"trailing%", L"trailing%"},
           {L"ab%00cd", L"ab"},
           {L"x%zzy", L"x"},  // two non-hex characters give byte 0, which ends the text
           {L"%C3%A9t%C3%A9", L"\x00e9t\x00e9"},
           {L"\x00e9t\x00e9", L"\x00e9t\x00e9"},  // plain non-ASCII passes through UTF-8 unchanged
           {L"%FFok", L"\xFFFDok"},               // no UTF-8 after decoding: replaced, not refused
           {L"%e2%82%ac", L"\x20ac"},
           {L"", L""},
       }) {
    SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
    EXPECT_EQ(KYRCommon::decodeArgumentValue(c.in), c.out);
  }
}

TEST(ArgumentDecoding, UrlDecodeWorksOnBytes) {
  EXPECT_EQ(KYRCommon::urlDecode("a%41%4a%4A"), "aAJJ");
  EXPECT_EQ(KYRCommon::urlDecode(std::string("a%00b", 5)), std::string("a\0b", 3));
}

}  // namespace
