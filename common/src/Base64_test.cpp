#include "common/Base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Common::base64Encode(raw.data(), raw.size()), text);
    std::vector<uint8_t> back{1, 2, 3};
    Common::base64Decode(text, back);
    EXPECT_EQ(std::string(back.begin(), back.end()), raw);
  }
}

TEST(Base64, DecodingStopsAtTheFirstForeignCharacter) {
  const std::pair<std::string, std::string> cases[] = {
    {"Zm9v,YmFy", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vY", "foo"}, {"Zm9v YmFy", "foo"}, {"Zm8=Zm9v", "fo"}, {"", ""},
  };
  for (const auto& [text, raw] : cases) {
    std::vector<uint8_t> out;
    Common::base64Decode(text, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), raw) << text;
  }
  std::vector<uint8_t> token;
  Common::base64Decode("TlRMTVNTUAABAAAAB4IIog==, Negotiate", token);
  const uint8_t expected[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 7, 0x82, 8, 0xA2};
  EXPECT_EQ(token, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

}  // namespace
