/*
 * Checks the Base64 functions against fixed texts: one table is encoded and decoded again, the
 * other gives the decoder unpadded and interrupted input.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace JsonEncoding {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(Base64Test, EncodesWithPaddingAndDecodesWhatItEncoded) {
  // One byte leaves two "=", two bytes leave one and three leave none; ff fe fd 00 also brings in
  // the "/" digit.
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
    base64Encode(c.bytes, text);
    EXPECT_EQ(c.text, text);
    Bytes back;
    base64Decode(text.data(), text.size(), back);
    EXPECT_EQ(c.bytes, back) << c.text;
  }
}

TEST(Base64Test, DecodingStopsAtPaddingOrAForeignCharacter) {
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
    // Filled beforehand to show that decoding clears its output: "A" and "*AQID" must leave it
    // empty.
    Bytes out = {9, 9, 9};
    base64Decode(c.text, std::char_traits<char>::length(c.text), out);
    EXPECT_EQ(c.bytes, out) << c.text;
  }
}

}  // namespace
}  // namespace JsonEncoding
