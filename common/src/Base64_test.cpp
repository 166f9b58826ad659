#include "common/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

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

TEST(Base64, EncodesBytesAndDecodesWhatItEncoded) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x01}, "AQ=="},
      {{0x01, 0x02}, "AQI="},
      {{0x01, 0x02, 0x03}, "AQID"},
      {{0xff, 0xfe, 0xfd, 0x00}, "//79AA=="},
      {{'M', 'a', 'n'}, "TWFu"},
  };
  for (const auto& c : cases) {
    std::string text;
    Common::base64Encode(c.bytes.data(), c.bytes.size(), text);
    EXPECT_EQ(c.text, text);
    Bytes back;
    Common::base64Decode(text.data(), text.size(), back);
    EXPECT_EQ(c.bytes, back) << c.text;
  }
}

TEST(Base64, DecodingStopsAtPaddingOrAForeignCharacterInACountedText) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"AQ==", {0x01}},
      {"AQ", {0x01}},
      {"AQI", {0x01, 0x02}},
      {"AQID=AQID", {0x01, 0x02, 0x03}},
      {"AQID AQID", {0x01, 0x02, 0x03}},
      {"A", {}},
      {"*AQID", {}},
  };
  for (const auto& c : cases) {
    Bytes out = {9, 9, 9};
    Common::base64Decode(c.text, std::char_traits<char>::length(c.text), out);
    EXPECT_EQ(c.bytes, out) << c.text;
  }
}

}  // namespace
