/*
 * Reads a packet in two stages, header then body, and returns false at either one until more bytes
 * arrive. Header progress is kept in the receiver and body progress in the packet left in the
 * caller's variable, so the caller must pass that variable again until the result is true.
 */
#include "BinaryPacketReceiver.h"

#include <log4cxx/logger.h>

#include "BinaryPacket.h"
#include "PacketHeader.h"
#include "net/IChannel.h"

namespace BinaryEncoding {
namespace {

log4cxx::LoggerPtr binaryPacketReceiverLogger = log4cxx::Logger::getLogger("DORVI.BinaryEncoding.PacketReceiver");

}  // namespace

PacketReceiver::PacketReceiver(DORVI::ICore* core, DORVI::IConnection* connection, ByteBufferPool* pool,
                               const TextSettings& text, uint32_t maxTotalLength)
    : core_(core), connection_(connection), pool_(pool), text_(text), maxTotalLength_(maxTotalLength) {}

bool PacketReceiver::receiveData(net::IReadDataStream* stream, DORVI::IPacket*& packet) {
  LOG4CXX_TRACE(binaryPacketReceiverLogger, "receiveData");
  Packet* parked = dynamic_cast<Packet*>(packet);
  if (parked == nullptr) {
    const int want = static_cast<int>(PacketHeader::kSize) - headerCount_;
    const int got = stream->recv(want, header_ + headerCount_);
    if (got > 0) headerCount_ += got < want ? got : want;
    if (headerCount_ < static_cast<int>(PacketHeader::kSize)) return false;
    // Reset before verifying, so a header that makes verify throw does not leave the count at 8.
    headerCount_ = 0;
    const uint32_t total = PacketHeader::verify(header_, maxTotalLength_);
    parked = Packet::create(core_.get(), connection_.get(), text_, pool_.get(), DORVI::IPacket::Incoming);
    try {
      parked->startReceiving(header_, total);
    } catch (...) {
      parked->release();
      throw;
    }
    // Set only after startReceiving succeeds, so the caller is not left with a packet released
    // above.
    packet = parked;
  }
  return parked->receiveBody(stream);
}

}  // namespace BinaryEncoding
