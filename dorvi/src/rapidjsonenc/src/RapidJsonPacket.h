#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "RapidJson.h"
#include "RapidJsonPacketExtractor.h"
#include "RapidJsonPacketInserter.h"
#include "TextSettings.h"
#include "common/RefCnt.h"

namespace RapidJsonEncoding {

// One packet of the "rapidjson" encoding: written as text while members are inserted, sent as
// {"payload":{...}} and a line feed; a received one is parsed in place into a rapidjson document.
//
// Ownership: made by the protocol or the receiver; ends with release(). Holds references on the core and the
// connection (either may be null). Thread: one at a time.
class DORVI_API Packet : public DORVI::IPacket {
public:
  Packet(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
         Direction direction);

  DORVI::IConnection* getConnection() override { return connection_.get(); }
  DORVI::ICore* getCore() override { return core_.get(); }
  // Parses on first use; "received an invalid message without payload" when the text does not parse, is
  // nested too deep, or is no object with an object "payload".
  DORVI::IPacketExtractor& getPacketExtractor() override;
  DORVI::IPacketInserter& getPacketInserter() override;
  // The first call closes the message; inserting afterwards raises InternalException.
  bool commit(net::IWriteDataStream* stream) override;
  bool carriesMethodIds() override { return false; }
  size_t heldBytes() override;
  void release() override;

  Direction direction() const { return direction_; }
  std::string& messageText() { return message_; }
  void commitToString();

private:
  ~Packet() override;
  void initSend();
  void initReceive();

  // A received message's document with the memory of its values. A short message's values fit in the
  // first block, which comes with the document: the allocator's own first chunk (64 KiB, allocated and
  // freed again for every message) cost the reading thread page faults and its process the trimming of
  // its heap, per call. Longer messages take further chunks as they need them.
  struct Parsed {
    static constexpr size_t kFirstBlock = 2048;
    static constexpr size_t kChunk = 16384;
    Parsed() : allocator(first, sizeof(first), kChunk), document(&allocator) {}
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    alignas(8) char first[kFirstBlock];
    rapidjson::MemoryPoolAllocator<> allocator;
    rapidjson::Document document;
  };

  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnection> connection_;
  BinaryEncoding::TextSettings text_;
  rapidjson::StringBuffer buffer_;
  JsonWriter writer_;
  std::string message_;
  std::unique_ptr<Parsed> parsed_;
  uint64_t writeOffset_ = 0;
  const Direction direction_;
  bool prepared_ = false;
  PacketInserter inserter_;
  PacketExtractor extractor_;
};

}  // namespace RapidJsonEncoding
