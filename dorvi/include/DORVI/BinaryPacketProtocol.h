#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DORVI/CoreLimits.h"
#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/IPacketReceiver.h"
#include "common/RefCnt.h"

namespace BinaryEncoding {

class ByteBufferPool;
struct TextSettings;

// The encoding "binary": members as raw little-endian values without names, each packet framed by an
// 8-byte header (length, version 0.1, CRC-16/ARC). Packets and receivers share one pool of fixed-size body
// buffers, so a packet costs no buffer allocation once the pool is warm.
//
// Thread: any; the pool has its own lock. Ownership: holds a reference on the core (null in tests) and on
// the pool, which every packet and receiver also holds.
class DORVI_API PacketProtocol : public DORVI::IPacketProtocol {
public:
  // The largest frame a receiver accepts; longer frames are refused before anything is allocated.
  static const uint32_t kDefaultMaxPacketLength;

  // `bufferSize` below 1 raises InternalException; `charSet` names the narrow texts' set (empty: the
  // locale's). `receiving` (may be null: no bound) is charged for the body buffers of packets still being
  // received; a packet that finds it spent ends its connection.
  PacketProtocol(DORVI::ICore* core, int bufferSize, const char* charSet,
                 uint32_t maxPacketLength = kDefaultMaxPacketLength, DORVI::ByteBudget* receiving = nullptr);

  const char* getName() override;
  DORVI::IPacket* createOutPacket(DORVI::IConnection* connection) override;
  DORVI::IPacketReceiver* createPacketReceiver(DORVI::IConnection* connection) override;
  void storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& bytes) override;
  void loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& bytes) override;

  uint32_t bufferSize() const;
  // Body buffers that exist now, in use or kept for reuse.
  size_t pooledBufferCount() const;

private:
  ~PacketProtocol() override;

  Common::SmartPtr<DORVI::ICore> core_;
  std::unique_ptr<const TextSettings> text_;
  const uint32_t maxPacketLength_;
  Common::SmartPtr<ByteBufferPool> pool_;
};

}  // namespace BinaryEncoding
