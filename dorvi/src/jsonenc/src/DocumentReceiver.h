#pragma once

#include <string>

#include <log4cxx/logger.h>

#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketReceiver.h"
#include "DocumentRing.h"
#include "TextSettings.h"
#include "common/RefCnt.h"

namespace JsonEncoding {

// The receiver of both JSON encodings: cuts one connection's byte stream into packets, one per whole JSON
// document; bytes between documents are dropped. A call yields at most one packet; the caller repeats
// receiveNextPacket while it answers true. `PacketT` is the encoding's packet, made with (core,
// connection, text settings, Incoming) and offering messageText() and release().
//
// Thread: called under the connection's lock. Failure: a document beyond the size limit raises
// DORVI::InternalException and the connection is expected to close. Received texts are parsed only when
// their extractor is asked for.
template <class PacketT>
class DocumentReceiver : public DORVI::IPacketReceiver {
public:
  DocumentReceiver(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
                   size_t maxDocumentSize, DORVI::ByteBudget* receiving, const char* loggerName)
      : core_(core),
        connection_(connection),
        text_(text),
        ring_(maxDocumentSize, receiving),
        logger_(log4cxx::Logger::getLogger(loggerName)),
        current_(new PacketT(core, connection, text, DORVI::IPacket::Incoming)) {}

  bool receiveData(net::IReadDataStream* stream, DORVI::IPacket*& packet) override {
    return ring_.receive(stream, current_->messageText()) && handOver(packet);
  }
  bool receiveNextPacket(DORVI::IPacket*& packet) override {
    return ring_.next(current_->messageText()) && handOver(packet);
  }

protected:
  ~DocumentReceiver() override { current_->release(); }

private:
  bool handOver(DORVI::IPacket*& packet) {
    // Only the size is logged: packets carry tickets and passwords.
    LOG4CXX_TRACE(logger_, "recv: (" << current_->messageText().size() << " chars)");
    PacketT* next = new PacketT(core_.get(), connection_.get(), text_, DORVI::IPacket::Incoming);
    packet = current_;
    current_ = next;
    return true;
  }

  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnection> connection_;
  BinaryEncoding::TextSettings text_;
  DocumentRing ring_;
  log4cxx::LoggerPtr logger_;
  PacketT* current_;
};

}  // namespace JsonEncoding
