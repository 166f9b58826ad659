#pragma once

#include <string>

#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacketReceiver.h"
#include "DocumentRing.h"
#include "TextSettings.h"
#include "common/RefCnt.h"

namespace JsonEncoding {

class Packet;

// Cuts one connection's byte stream into "json" packets, one per whole JSON document; bytes between
// documents are dropped. A call yields at most one packet; the caller repeats receiveNextPacket while it
// answers true.
//
// Thread: called under the connection's lock. Failure: a document beyond the size limit raises
// DORVI::InternalException and the connection is expected to close. Received texts are parsed only when
// their extractor is asked for.
class PacketReceiver : public DORVI::IPacketReceiver {
public:
  PacketReceiver(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
                 size_t maxDocumentSize);

  bool receiveData(net::IReadDataStream* stream, DORVI::IPacket*& packet) override;
  bool receiveNextPacket(DORVI::IPacket*& packet) override;

private:
  ~PacketReceiver() override;
  bool handOver(DORVI::IPacket*& packet);

  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnection> connection_;
  BinaryEncoding::TextSettings text_;
  DocumentRing ring_;
  Packet* current_;
};

}  // namespace JsonEncoding
