#include "PacketHeader.h"

#include <string>

#include <log4cxx/logger.h>

#include "BinaryInternalException.h"

namespace BinaryEncoding {
namespace {

log4cxx::LoggerPtr receiverLogger = log4cxx::Logger::getLogger("DORVI.BinaryEncoding.PacketReceiver");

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

constexpr CrcTable crcTable;

}  // namespace

uint16_t PacketHeader::crc16(const unsigned char* data, size_t length) {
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
  const uint16_t crc = crc16(header, 6);
  header[6] = static_cast<unsigned char>(crc);
  header[7] = static_cast<unsigned char>(crc >> 8);
}

uint32_t PacketHeader::totalLength(const unsigned char* header) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

uint32_t PacketHeader::verify(const unsigned char* header, uint32_t maxTotalLength) {
  LOG4CXX_TRACE(receiverLogger, "verifyPacketHeader");
  const uint16_t crc = static_cast<uint16_t>(header[6] | header[7] << 8);
  if (crc16(header, 6) != crc) throw InternalException("packet-header CRC invalid");
  if (header[4] != 0 || header[5] != 1) {
    throw InternalException(("packet version mismatch, expected '0.1', but got '" + std::to_string(header[4]) +
                             "." + std::to_string(header[5]) + "'")
                                .c_str());
  }
  const uint32_t total = totalLength(header);
  if (total < kMinTotalLength || total > maxTotalLength) {
    throw InternalException(("packet length " + std::to_string(total) + " out of range").c_str());
  }
  return total;
}

}  // namespace BinaryEncoding
