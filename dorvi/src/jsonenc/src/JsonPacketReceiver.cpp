/*
 * Collects incoming text in the packet that will carry it, so a finished document needs no further
 * copy into a packet. One empty packet is kept waiting in current_; when the ring reports a
 * complete document, that packet goes to the caller and a new one takes its place. The packet
 * still waiting at the end is released by the destructor.
 */
#include "JsonPacketReceiver.h"

#include <log4cxx/logger.h>

#include "JsonPacket.h"

namespace JsonEncoding {
namespace {

log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DORVI.Json.PacketReceiver");

}  // namespace

PacketReceiver::PacketReceiver(DORVI::ICore* core, DORVI::IConnection* connection,
                               const BinaryEncoding::TextSettings& text, size_t maxDocumentSize)
    : core_(core),
      connection_(connection),
      text_(text),
      ring_(maxDocumentSize),
      current_(new Packet(core, connection, text, DORVI::IPacket::Incoming)) {}

PacketReceiver::~PacketReceiver() { current_->release(); }

bool PacketReceiver::handOver(DORVI::IPacket*& packet) {
  // Only the size is logged: packets carry tickets and passwords.
  LOG4CXX_TRACE(logger, "recv: (" << current_->messageText().size() << " chars)");
  // Made before anything is reassigned: if this raises an exception, packet is unchanged and
  // current_ still belongs to the receiver.
  Packet* next = new Packet(core_.get(), connection_.get(), text_, DORVI::IPacket::Incoming);
  packet = current_;
  current_ = next;
  return true;
}

bool PacketReceiver::receiveData(net::IReadDataStream* stream, DORVI::IPacket*& packet) {
  return ring_.receive(stream, current_->messageText()) && handOver(packet);
}

bool PacketReceiver::receiveNextPacket(DORVI::IPacket*& packet) {
  return ring_.next(current_->messageText()) && handOver(packet);
}

}  // namespace JsonEncoding
