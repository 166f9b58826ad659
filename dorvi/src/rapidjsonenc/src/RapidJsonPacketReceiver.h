/*
 * Binds the shared document receiver to this encoding's packet type and logger name; the receiving
 * itself is left to the base class.
 */
#pragma once

#include "DocumentReceiver.h"
#include "RapidJsonPacket.h"

namespace RapidJsonEncoding {

// The "rapidjson" encoding's receiver (see JsonEncoding::DocumentReceiver).
class PacketReceiver : public JsonEncoding::DocumentReceiver<Packet> {
public:
  PacketReceiver(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
                 size_t maxDocumentSize, DORVI::ByteBudget* receiving)
      : JsonEncoding::DocumentReceiver<Packet>(core, connection, text, maxDocumentSize, receiving,
                                               "DORVI.RapidJsonEncoding.PacketReceiver") {}

private:
  // Private, so code outside cannot delete through this type or create one on the stack.
  ~PacketReceiver() override = default;
};

}  // namespace RapidJsonEncoding
