#pragma once

#include <cstdint>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "JsonPacketExtractor.h"
#include "JsonPacketInserter.h"
#include "TextSettings.h"
#include "common/RefCnt.h"
#include "json/Value.h"

namespace JsonEncoding {

// One packet of the "json" encoding: the members as a Json::Value payload, sent as the compact text of
// {"payload":...} and a line feed.
//
// Ownership: made by the protocol or the receiver; ends with release(). Holds references on the core and
// the connection (either may be null). Thread: one at a time.
class DORVI_API Packet : public DORVI::IPacket {
public:
  Packet(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
         Direction direction);

  DORVI::IConnection* getConnection() override { return connection_.get(); }
  DORVI::ICore* getCore() override { return core_.get(); }
  // Parses the message text on first use: "json parse error" or "received a message without further
  // payload" when it is no object with an object or null "payload"; a failure leaves the packet unprepared.
  // A text that cannot be parsed but whose dispatch envelope can gives an extractor of the envelope alone.
  DORVI::IPacketExtractor& getPacketExtractor() override;
  DORVI::IPacketInserter& getPacketInserter() override;
  // The first call turns the payload into the message text; members inserted later are not sent.
  bool commit(net::IWriteDataStream* stream) override;
  bool carriesMethodIds() override { return false; }
  size_t heldBytes() override;
  void release() override;

  Direction direction() const { return direction_; }
  // The whole text of the packet: filled by the receiver, or by the first commit.
  std::string& messageText() { return message_; }
  const Json::Value& payload() const { return payload_; }
  void commitToString();

private:
  ~Packet() override;
  void initSend();
  void initReceive();
  void initUnreadable(const std::string& reason);

  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnection> connection_;
  BinaryEncoding::TextSettings text_;
  Json::Value payload_;
  std::string message_;
  uint64_t writeOffset_ = 0;
  const Direction direction_;
  bool initialised_ = false;
  PacketInserter inserter_;
  PacketExtractor extractor_;
};

}  // namespace JsonEncoding
