#include "RapidJsonPacket.h"

#include <algorithm>
#include <limits>
#include <string>

#include <log4cxx/logger.h>

#include "RapidJsonInternalException.h"
#include "TextMessage.h"
#include "net/IChannel.h"

namespace RapidJsonEncoding {
namespace {

log4cxx::LoggerPtr rapidJsonPacketLogger = log4cxx::Logger::getLogger("DORVI.RapidJsonEncoding.Packet");

}  // namespace

Packet::Packet(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
               Direction direction)
    : core_(core),
      connection_(connection),
      text_(text),
      writer_(buffer_),
      direction_(direction),
      inserter_(this, &writer_),
      extractor_(this) {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "ctor");
}

Packet::~Packet() = default;

DORVI::IPacketInserter& Packet::getPacketInserter() {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "getPacketInserter");
  // The direction is checked first: a received packet never hands out a writer.
  if (direction_ == Incoming) throw InternalException("cannot insert on a received package");
  if (!prepared_) initSend();
  return inserter_;
}

void Packet::initSend() {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "initSend");
  inserter_.openConverters(text_);
  writer_.StartObject();
  writer_.Key("payload");
  writer_.StartObject();
  prepared_ = true;
}

DORVI::IPacketExtractor& Packet::getPacketExtractor() {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "getPacketExtractor");
  if (direction_ == Outgoing) throw InternalException("cannot extract from a package that is to be sent");
  if (!prepared_) initReceive();
  return extractor_;
}

void Packet::initReceive() {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "initReceive");
  parsed_.reset(new Parsed);
  rapidjson::Document& document = parsed_->document;
  // In place: the strings of the document point into the message text, which stays with the packet.
  const rapidjson::Value* payload = nullptr;
  bool cutDeep = false;
  if (parseInPlace(message_, document, &cutDeep) && document.IsObject()) {
    const auto found = document.FindMember("payload");
    if (found != document.MemberEnd()) payload = &found->value;
  }
  // A cut message is of use only for its envelope: without one it is refused as a whole.
  if (cutDeep && payload != nullptr && !(payload->IsObject() && payload->HasMember("Dispatch"))) payload = nullptr;
  if (payload == nullptr || !(payload->IsObject() || payload->IsNull())) {
    parsed_.reset();
    message_.clear();
    throw InternalException("received an invalid message without payload");
  }
  extractor_.setRoot(payload);
  // Cut values are kept as null: the envelope still names the caller, who gets this text as its answer.
  if (cutDeep) {
    extractor_.restrictToEnvelope("received a message nesting deeper than " + std::to_string(kMaxNestingDepth) +
                                  " levels");
  }
  extractor_.openConverters(text_);
  prepared_ = true;
}

void Packet::commitToString() {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "commitToString");
  // A packet whose inserter was never asked for still sends an empty payload.
  if (!prepared_) initSend();
  writer_.EndObject();
  writer_.EndObject();
  message_.assign(buffer_.GetString(), buffer_.GetSize());
  buffer_.Clear();
  message_ += '\n';
  JsonEncoding::logCommittedSize(rapidJsonPacketLogger, message_.size());
  writeOffset_ = 0;
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(rapidJsonPacketLogger, "commit");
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

}  // namespace RapidJsonEncoding
