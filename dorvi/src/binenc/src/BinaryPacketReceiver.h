#pragma once

#include <string>

#include "ByteBufferPool.h"
#include "TextSettings.h"
#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacketReceiver.h"
#include "common/RefCnt.h"

namespace BinaryEncoding {

// Cuts one connection's byte stream into binary packets: collects the 8 header bytes (in as many reads as
// they come), verifies them, bounds the length, then fills a packet's buffers. A packet whose body is still
// incomplete is parked in the caller's variable between calls.
//
// Thread: called under the connection's lock. Failure: a damaged header raises InternalException before any
// buffer is taken; the header count is reset, and the connection is expected to close.
class PacketReceiver : public DORVI::IPacketReceiver {
public:
  PacketReceiver(DORVI::ICore* core, DORVI::IConnection* connection, ByteBufferPool* pool,
                 const TextSettings& text, uint32_t maxTotalLength);

  bool receiveData(net::IReadDataStream* stream, DORVI::IPacket*& packet) override;
  // A read event yields at most one packet; the rest stays in the channel for the next event.
  bool receiveNextPacket(DORVI::IPacket*& packet) override { return false; }

private:
  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnection> connection_;
  Common::SmartPtr<ByteBufferPool> pool_;
  TextSettings text_;
  const uint32_t maxTotalLength_;
  unsigned char header_[8];
  int headerCount_ = 0;
};

}  // namespace BinaryEncoding
