/*
 * Fills and checks frame headers with CRC tables that are computed at compile time. Writing stores
 * length and version first and then seals them with the checksum; verifying goes the other way,
 * checksum first, so that version and length are judged only once the bytes have proved undamaged.
 * The first check that fails throws, and a length is returned only when all have passed.
 */
#include "PacketHeader.h"

#include <string>

#include <log4cxx/logger.h>

#include "BinaryInternalException.h"

namespace BinaryEncoding {
namespace {

log4cxx::LoggerPtr receiverLogger = log4cxx::Logger::getLogger("DORVI.BinaryEncoding.PacketReceiver");

// Entry i is the CRC of the single byte i from a zero start, worked out bit by bit from the
// lowest. For 0x80, seven shifts leave 1 and the eighth gives 0xA001.
struct CrcTable {
  uint16_t entries[256];
  constexpr CrcTable() : entries() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
      entries[i] = crc;
    }
  }
};

// Must stand before headerCrc, whose constructor reads it during compilation.
constexpr CrcTable crcTable;

// With a zero start value the CRC is linear in the message bits, so the CRC of the six header bytes is the
// xor of each byte's own contribution: the CRC of that byte followed by as many zero bytes as stand after
// it. Six independent look-ups instead of a chain of six dependent steps.
struct HeaderCrcTables {
  uint16_t byPosition[6][256];
  constexpr HeaderCrcTables() : byPosition() {
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t crc = crcTable.entries[b];
      byPosition[5][b] = crc;
      // Each pass appends one zero byte and moves one position towards the front. Byte 0x80 has
      // 0xA001 at position 5; one zero byte makes that 0xA0 ^ entries[1] (0xC0C1) = 0xC061 at
      // position 4.
      for (int zeros = 1; zeros < 6; ++zeros) {
        crc = static_cast<uint16_t>((crc >> 8) ^ crcTable.entries[crc & 0xFF]);
        byPosition[5 - zeros][b] = crc;
      }
    }
  }
};

constexpr HeaderCrcTables headerCrc;

uint16_t crcOfSix(const unsigned char* h) {
  return static_cast<uint16_t>(headerCrc.byPosition[0][h[0]] ^ headerCrc.byPosition[1][h[1]] ^
                               headerCrc.byPosition[2][h[2]] ^ headerCrc.byPosition[3][h[3]] ^
                               headerCrc.byPosition[4][h[4]] ^ headerCrc.byPosition[5][h[5]]);
}

}  // namespace

uint16_t PacketHeader::crc16(const unsigned char* data, size_t length) {
  // Gives the same result as the loop below, which also handles length 0 and then returns 0.
  if (length == 6) return crcOfSix(data);
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ crcTable.entries[(crc ^ data[i]) & 0xFF]);
  return crc;
}

void PacketHeader::write(unsigned char* header, uint32_t totalLength) {
  header[0] = static_cast<unsigned char>(totalLength);
  header[1] = static_cast<unsigned char>(totalLength >> 8);
  header[2] = static_cast<unsigned char>(totalLength >> 16);
  header[3] = static_cast<unsigned char>(totalLength >> 24);
  header[4] = 0;
  header[5] = 1;
  // All six bytes must be in place by now, since the CRC covers them. A length of 300 starts the
  // header with 0x2C, 0x01, 0, 0.
  const uint16_t crc = crcOfSix(header);
  header[6] = static_cast<unsigned char>(crc);
  header[7] = static_cast<unsigned char>(crc >> 8);
}

uint32_t PacketHeader::totalLength(const unsigned char* header) {
  // The bytes are widened before the shift: as a plain int, a top byte of 128 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

uint32_t PacketHeader::verify(const unsigned char* header, uint32_t maxTotalLength) {
  LOG4CXX_TRACE(receiverLogger, "verifyPacketHeader");
  const uint16_t crc = static_cast<uint16_t>(header[6] | header[7] << 8);
  if (crcOfSix(header) != crc) throw InternalException("packet-header CRC invalid");
  if (header[4] != 0 || header[5] != 1) {
    throw InternalException(("packet version mismatch, expected '0.1', but got '" + std::to_string(header[4]) +
                             "." + std::to_string(header[5]) + "'")
                                .c_str());
  }
  const uint32_t total = totalLength(header);
  // Both bounds are inclusive: 9 and maxTotalLength itself pass, 8 is refused.
  if (total < kMinTotalLength || total > maxTotalLength) {
    throw InternalException(("packet length " + std::to_string(total) + " out of range").c_str());
  }
  return total;
}

}  // namespace BinaryEncoding
