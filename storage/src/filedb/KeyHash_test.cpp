/*
 * Pins both hash functions to fixed results, so that a change to their arithmetic fails here
 * before it can make stored keys unreachable. Each row of the table is hashed directly and again
 * through keyHash, which also checks the choice by variant.
 */
#include "storage/filedb/KeyHash.h"

#include <gtest/gtest.h>

#include <string>

namespace Storage {
namespace {

struct HashCase {
  const char* name;
  std::string key;
  uint32_t superFast;
  uint32_t legacy;
};

TEST(KeyHash, KnownKeysHashAsTheFileFormatRequires) {
  const HashCase cases[] = {
      {"meta key", std::string("\x2F\x50\x2F\xFA\x6D\x85\x40\x1C\xB6\x51\xEF\x83\x22\xC5\x9B\x05", 16), 0x5F2B6CEA,
       0x34D5BE28},
      {"root key", std::string("\xe3\x14\x92\xc2\xab\x85\x77\x1c\x4e\x3a\xb0\x07\x9e\x42\xb9\x5d", 16), 0x0BD5D007,
       0x24B04D10},
      {"one byte", "a", 0x4866210B, 0x094A72E9},
      {"three bytes", "abc", 0x1D272C17, 0x4225ADF3},
      {"four bytes", "abcd", 0x1CB7712C, 0x30323A18},
      {"signed byte", "\x80", 0x0AFD7FF4, 0x004DF1DE},
      {"eleven bytes", "hello world", 0x0721B312, 0x0940E158},
  };
  // The lengths reach different tails: "hello world" is two groups of four and three bytes over,
  // "abcd" leaves none.
  for (const HashCase& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.key.data());
    EXPECT_EQ(superFastHash(bytes, c.key.size()), c.superFast) << c.name;
    EXPECT_EQ(legacyHash(bytes, c.key.size()), c.legacy) << c.name;
    EXPECT_EQ(keyHash(kSuperFastHash, bytes, c.key.size()), c.superFast) << c.name;
    EXPECT_EQ(keyHash(kLegacyHash, bytes, c.key.size()), c.legacy) << c.name;
  }
  // Zero length returns before the pointer is read.
  EXPECT_EQ(superFastHash(nullptr, 0), 0u);
}

TEST(KeyHash, ElementKeysOfThePortableLayout) {
  // The length is given because the bytes hold zeros: without it the string would end after five.
  const std::string header("\xde\xad\xde\xad\x02\x00\x00\x00\xe7\x32\x9c\xa1\xf8\x43\xad\xb2", 16);
  EXPECT_EQ(superFastHash(reinterpret_cast<const uint8_t*>(header.data()), header.size()), 0x5CA76A0Cu);
}

}  // namespace
}  // namespace Storage
