#pragma once

#include <cstddef>
#include <cstdint>

#include "DORVI/Export.h"

namespace BinaryEncoding {

// The 8-byte frame header in front of every packet on the wire: total length (header included, 32 bits
// little-endian), version bytes 0 and 1, and the CRC-16/ARC of the first six bytes (little-endian).
struct DORVI_API PacketHeader {
  static const size_t kSize = 8;
  // Bodies are never empty (every packet of the core carries its dispatch envelope), so a frame has at
  // least one body byte.
  static const uint32_t kMinTotalLength = 9;
  // The largest frame a receiver accepts unless told otherwise; a peer's length is bounded before any
  // buffer is taken for it.
  static const uint32_t kDefaultMaxTotalLength = 64u * 1024u * 1024u;

  // CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final xor.
  static uint16_t crc16(const unsigned char* data, size_t length);

  static void write(unsigned char* header, uint32_t totalLength);
  static uint32_t totalLength(const unsigned char* header);

  // Raises InternalException "packet-header CRC invalid" or "packet version mismatch, ..." for a damaged or
  // foreign header, and "packet length <n> out of range" for a total length below kMinTotalLength or above
  // maxTotalLength. Returns the total length.
  static uint32_t verify(const unsigned char* header, uint32_t maxTotalLength);
};

}  // namespace BinaryEncoding
