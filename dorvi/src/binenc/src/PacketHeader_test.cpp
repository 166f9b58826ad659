/*
 * Pins down the packet header's wire form: a little-endian total length in four bytes, two version
 * bytes, then a CRC-16 over those six. The checksum is tested first, against a catalogue value and
 * a bitwise reference, because the later tests build their headers with it. After that, write and
 * verify are checked on known bytes, and verify on headers it must refuse.
 */
#include "PacketHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BinaryInternalException.h"

namespace BinaryEncoding {
namespace {

TEST(PacketHeaderTest, CrcIsCrc16Arc) {
  const char* check = "123456789";  // the catalogue check value of CRC-16/ARC is 0xBB3D
  EXPECT_EQ(0xBB3D, PacketHeader::crc16(reinterpret_cast<const unsigned char*>(check), std::strlen(check)));
  EXPECT_EQ(0, PacketHeader::crc16(nullptr, 0));
}

// Six bytes (a header's checked part) take a shortcut of their own; it must give the bit-by-bit CRC.
TEST(PacketHeaderTest, CrcOfSixBytesMatchesTheBitwiseDefinition) {
  // The reference takes bits lowest first, so the polynomial 0x8005 appears reversed as 0xA001 and
  // the register shifts right.
  auto bitwise = [](const unsigned char* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
  };
  // The fixed seed makes a failing round repeatable. Bits 16 to 23 are used because the low bits
  // of such a generator repeat after short periods.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    unsigned char h[6];
    for (unsigned char& b : h) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<unsigned char>(seed >> 16);
    }
    // Rounds 0 to 255 replace the random bytes with six equal ones; rounds 256 to 1999 keep them.
    if (round < 256) std::memset(h, round, sizeof h);  // every byte value in every position
    ASSERT_EQ(bitwise(h, 6), PacketHeader::crc16(h, 6)) << round;
  }
}

TEST(PacketHeaderTest, HeaderBytesOfKnownLengths) {
  struct Case {
    uint32_t total;
    std::vector<unsigned char> bytes;
  };
  // The total counts the 8 header bytes too, so a 5-byte body gives 13. The CRC is stored low byte
  // first: c0 dd stands for 0xDDC0.
  const Case cases[] = {
      {13, {0x0d, 0x00, 0x00, 0x00, 0x00, 0x01, 0xc0, 0xdd}},  // a 5-byte body
      {12, {0x0c, 0x00, 0x00, 0x00, 0x00, 0x01, 0xc1, 0x0c}},  // one Int member
  };
  for (const Case& c : cases) {
    unsigned char h[8];
    PacketHeader::write(h, c.total);
    EXPECT_EQ(c.bytes, std::vector<unsigned char>(h, h + 8)) << c.total;
    EXPECT_EQ(c.total, PacketHeader::verify(h, PacketHeader::kDefaultMaxTotalLength));
  }
}

// Builds a header with a valid checksum over arbitrary first six bytes.
std::vector<unsigned char> header(uint32_t total, unsigned char major, unsigned char minor) {
  // Lowest byte first: a total of 1001 (0x3E9) becomes e9 03 00 00.
  std::vector<unsigned char> h = {static_cast<unsigned char>(total), static_cast<unsigned char>(total >> 8),
                                  static_cast<unsigned char>(total >> 16), static_cast<unsigned char>(total >> 24),
                                  major, minor, 0, 0};
  const uint16_t crc = PacketHeader::crc16(h.data(), 6);
  h[6] = static_cast<unsigned char>(crc);
  h[7] = static_cast<unsigned char>(crc >> 8);
  return h;
}

TEST(PacketHeaderTest, DamagedOrForeignHeadersAreRefusedWithTheirTexts) {
  std::vector<unsigned char> badCrc = header(12, 0, 1);
  badCrc[6] ^= 0x01;
  std::vector<unsigned char> lengthChanged = header(12, 0, 1);
  // 13 would be an acceptable length, but the CRC still belongs to 12, so only the checksum gives
  // the change away.
  lengthChanged[0] = 13;
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  };
  const Case cases[] = {
      {badCrc, "packet-header CRC invalid"},
      {lengthChanged, "packet-header CRC invalid"},
      {header(12, 0, 2), "packet version mismatch, expected '0.1', but got '0.2'"},
      {header(12, 1, 0), "packet version mismatch, expected '0.1', but got '1.0'"},
      // A frame must carry a body and stay below the receiver's bound.
      {header(8, 0, 1), "packet length 8 out of range"},
      {header(0, 0, 1), "packet length 0 out of range"},
      {header(1001, 0, 1), "packet length 1001 out of range"},
      {header(0xFFFFFFFFu, 0, 1), "packet length 4294967295 out of range"},
  };
  for (const Case& c : cases) {
    try {
      PacketHeader::verify(c.bytes.data(), 1000);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const InternalException& e) {
      EXPECT_EQ(c.text, e.what());
    }
  }
  // Both ends of the range are accepted: 9 is a header with one body byte, and 1000 equals the
  // bound itself.
  EXPECT_EQ(9u, PacketHeader::verify(header(9, 0, 1).data(), 1000));
  EXPECT_EQ(1000u, PacketHeader::verify(header(1000, 0, 1).data(), 1000));
}

}  // namespace
}  // namespace BinaryEncoding
