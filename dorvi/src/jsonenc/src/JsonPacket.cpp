#include "JsonPacket.h"

#include <limits>

#include <log4cxx/logger.h>

#include "JsonInternalException.h"
#include "json/Reader.h"
#include "json/Writer.h"
#include "TextMessage.h"
#include "net/IChannel.h"

namespace JsonEncoding {
namespace {

log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DORVI.Json.Packet");

}  // namespace

Packet::Packet(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
               Direction direction)
    : core_(core), connection_(connection), text_(text), direction_(direction), inserter_(this), extractor_(this) {
  if (direction_ == Outgoing) inserter_.setRoot(&payload_);
  LOG4CXX_TRACE(logger, "ctor");
}

Packet::~Packet() = default;

DORVI::IPacketInserter& Packet::getPacketInserter() {
  LOG4CXX_TRACE(logger, "getPacketInserter");
  if (direction_ == Incoming) throw InternalException("cannot insert on a received package");
  if (!initialised_) initSend();
  return inserter_;
}

void Packet::initSend() {
  LOG4CXX_TRACE(logger, "initSend");
  inserter_.setRoot(&payload_);
  inserter_.openConverters(text_);
  initialised_ = true;
}

DORVI::IPacketExtractor& Packet::getPacketExtractor() {
  LOG4CXX_TRACE(logger, "getPacketExtractor");
  if (direction_ == Outgoing) throw InternalException("cannot extract from a package that is to be sent");
  if (!initialised_) initReceive();
  return extractor_;
}

void Packet::initReceive() {
  LOG4CXX_TRACE(logger, "initReceive");
  Json::Value document;
  Json::Reader reader;
  if (!reader.parse(message_.data(), message_.data() + message_.size(), document, true)) {
    throw InternalException("json parse error");
  }
  const Json::Value* payload =
      document.type() == Json::objectValue && document.isMember("payload") ? &document.get("payload") : nullptr;
  if (payload == nullptr || !payload->isObject()) {
    throw InternalException("received a message without further payload");
  }
  payload_.swap(document["payload"]);
  extractor_.setRoot(&payload_);
  extractor_.openConverters(text_);
  initialised_ = true;
}

void Packet::commitToString() {
  LOG4CXX_TRACE(logger, "commitToString");
  Json::Value envelope(Json::objectValue);
  // The payload moves into the envelope for the write and back afterwards: no copy of the tree.
  Json::Value& slot = envelope["payload"];
  slot.swap(payload_);
  Json::FastWriter writer;
  try {
    message_ = writer.write(envelope);
  } catch (...) {
    slot.swap(payload_);
    throw;
  }
  slot.swap(payload_);
  message_ += '\n';
  JsonEncoding::logCommittedSize(logger, message_.size());
  writeOffset_ = 0;
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger, "commit");
  if (message_.empty()) commitToString();
  return JsonEncoding::sendRest(stream, message_, writeOffset_);
}

size_t Packet::heldBytes() {
  if (direction_ == Outgoing && message_.empty()) commitToString();
  return sizeof(Packet) + message_.capacity();
}

void Packet::release() {
  connection_ = nullptr;
  delete this;
}

}  // namespace JsonEncoding
