/*
 * Turns the binary encoding's settings into working parts: outgoing packets, stream receivers, and
 * records converted to and from plain bytes. The constructor fixes the text settings, the length
 * limit and the buffer pool, and later calls hand these on. The record calls borrow a packet with
 * no core and no connection, and release it before they return.
 */
#include "DORVI/BinaryPacketProtocol.h"

#include <log4cxx/logger.h>

#include "BinaryInternalException.h"
#include "BinaryPacket.h"
#include "BinaryPacketReceiver.h"
#include "ByteBufferPool.h"
#include "DORVI/IRecord.h"
#include "PacketHeader.h"
#include "TextSettings.h"

namespace BinaryEncoding {
namespace {

log4cxx::LoggerPtr binaryPacketProtocolLogger = log4cxx::Logger::getLogger("DORVI.BinaryEncoding.PacketProtocol");

// Releases a packet on every path out of a scope.
struct PacketGuard {
  Packet* packet;
  ~PacketGuard() { packet->release(); }
};

}  // namespace

const uint32_t PacketProtocol::kDefaultMaxPacketLength = PacketHeader::kDefaultMaxTotalLength;

PacketProtocol::PacketProtocol(DORVI::ICore* core, int bufferSize, const char* charSet, uint32_t maxPacketLength,
                               DORVI::ByteBudget* receiving)
    : core_(core), text_(new TextSettings(TextSettings::probe(charSet ? charSet : ""))), maxPacketLength_(maxPacketLength) {
  // A zero buffer size would divide by zero when a body is sized, a negative one become a huge size.
  if (bufferSize < 1) throw InternalException("packet buffer size must be at least 1");
  // Created only once the size is known to be positive, so the cast to unsigned cannot wrap.
  pool_ = new ByteBufferPool(static_cast<uint32_t>(bufferSize), receiving);
}

// A receiver holds its own reference to the pool, so the pool can outlive the protocol; closing it
// marks the end of the protocol's use.
PacketProtocol::~PacketProtocol() { pool_->close(); }

const char* PacketProtocol::getName() { return "binary"; }

DORVI::IPacket* PacketProtocol::createOutPacket(DORVI::IConnection* connection) {
  LOG4CXX_TRACE(binaryPacketProtocolLogger, "createOutPacket");
  return Packet::create(core_.get(), connection, *text_, pool_.get(), DORVI::IPacket::Outgoing);
}

// Each call gives a fresh receiver, because a receiver counts the header bytes read so far and two
// streams must not share that count.
DORVI::IPacketReceiver* PacketProtocol::createPacketReceiver(DORVI::IConnection* connection) {
  LOG4CXX_TRACE(binaryPacketProtocolLogger, "createPacketReceiver");
  return new PacketReceiver(core_.get(), connection, pool_.get(), *text_, maxPacketLength_);
}

void PacketProtocol::storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& bytes) {
  LOG4CXX_TRACE(binaryPacketProtocolLogger, "storeRecord");
  PacketGuard guard{Packet::create(nullptr, nullptr, *text_, pool_.get(), DORVI::IPacket::Outgoing)};
  record->store(guard.packet->getPacketInserter());
  guard.packet->commitToBytes(bytes);
}

void PacketProtocol::loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& bytes) {
  LOG4CXX_TRACE(binaryPacketProtocolLogger, "loadRecord");
  PacketGuard guard{Packet::create(nullptr, nullptr, *text_, pool_.get(), DORVI::IPacket::Incoming)};
  guard.packet->attachBytes(bytes);
  // The bytes are detached on both paths, and before the packet is released, since the guard's
  // destructor runs last.
  try {
    record->load(guard.packet->getPacketExtractor());
  } catch (...) {
    guard.packet->detachBytes();
    throw;
  }
  guard.packet->detachBytes();
}

uint32_t PacketProtocol::bufferSize() const { return pool_->bufferSize(); }
size_t PacketProtocol::pooledBufferCount() const { return pool_->bufferCount(); }

}  // namespace BinaryEncoding
