/*
 * Binds the shared document receiver to this encoding's packet type and logger name, adding no
 * state of its own.
 */
#pragma once

#include "DocumentReceiver.h"
#include "JsonPacket.h"

namespace JsonEncoding {

// The "json" encoding's receiver (see DocumentReceiver).
class PacketReceiver : public DocumentReceiver<Packet> {
public:
  PacketReceiver(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
                 size_t maxDocumentSize, DORVI::ByteBudget* receiving)
      : DocumentReceiver<Packet>(core, connection, text, maxDocumentSize, receiving, "DORVI.Json.PacketReceiver") {}

private:
  // Private, so code outside cannot delete a receiver through this type.
  ~PacketReceiver() override = default;
};

}  // namespace JsonEncoding
