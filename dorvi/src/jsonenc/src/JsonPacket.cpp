#include "JsonPacket.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "JsonInternalException.h"
#include "json/Reader.h"
#include "json/Writer.h"
#include "TextMessage.h"
#include "net/IChannel.h"

namespace JsonEncoding {
namespace {

log4cxx::LoggerPtr jsonPacketLogger = log4cxx::Logger::getLogger("DORVI.Json.Packet");

// Walks a JSON text without building anything and without recursion, so a text of any depth is safe.
class Scanner {
public:
  Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  const char* position() {
    blanks();
    return p_;
  }
  bool take(char c) {
    blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string, its text as written between the quotes (escapes not decoded).
  bool string(std::string* raw) {
    blanks();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ != end_ && *p_ != '"') p_ += (*p_ == '\\' && end_ - p_ > 1) ? 2 : 1;
    if (p_ == end_) return false;
    if (raw != nullptr) raw->assign(start, p_);
    ++p_;
    return true;
  }
  // Passes over one value, nested as deep as it may be; false when the text ends inside it.
  bool value() {
    blanks();
    if (p_ == end_) return false;
    if (*p_ == '"') return string(nullptr);
    if (*p_ != '{' && *p_ != '[') {
      const char* start = p_;
      while (p_ != end_ && std::strchr(",:]} \t\r\n", *p_) == nullptr) ++p_;
      return p_ != start;
    }
    uint64_t depth = 0;
    while (p_ != end_) {
      const char c = *p_;
      if (c == '"') {
        if (!string(nullptr)) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

private:
  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  const char* p_;
  const char* end_;
};

// The text of the member "Dispatch" of the member "payload" of a message, found without parsing the rest;
// false when the message has no such member or ends before it is complete.
bool findEnvelope(const std::string& message, std::string& envelope) {
  Scanner scan(message.data(), message.data() + message.size());
  if (!scan.take('{')) return false;
  std::string name;
  bool inPayload = false;
  for (;;) {
    if (!scan.string(&name) || !scan.take(':')) return false;
    if (!inPayload && name == "payload") {
      if (!scan.take('{')) return false;
      inPayload = true;
      continue;
    }
    const char* start = scan.position();
    if (!scan.value()) return false;
    if (inPayload && name == "Dispatch") {
      envelope.assign(start, scan.position());
      return true;
    }
    if (!scan.take(',')) return false;
  }
}

}  // namespace

Packet::Packet(DORVI::ICore* core, DORVI::IConnection* connection, const BinaryEncoding::TextSettings& text,
               Direction direction)
    : core_(core), connection_(connection), text_(text), direction_(direction), inserter_(this), extractor_(this) {
  if (direction_ == Outgoing) inserter_.setRoot(&payload_);
  LOG4CXX_TRACE(jsonPacketLogger, "ctor");
}

Packet::~Packet() = default;

DORVI::IPacketInserter& Packet::getPacketInserter() {
  LOG4CXX_TRACE(jsonPacketLogger, "getPacketInserter");
  if (direction_ == Incoming) throw InternalException("cannot insert on a received package");
  if (!initialised_) initSend();
  return inserter_;
}

void Packet::initSend() {
  LOG4CXX_TRACE(jsonPacketLogger, "initSend");
  inserter_.setRoot(&payload_);
  inserter_.openConverters(text_);
  initialised_ = true;
}

DORVI::IPacketExtractor& Packet::getPacketExtractor() {
  LOG4CXX_TRACE(jsonPacketLogger, "getPacketExtractor");
  if (direction_ == Outgoing) throw InternalException("cannot extract from a package that is to be sent");
  if (!initialised_) initReceive();
  return extractor_;
}

void Packet::initReceive() {
  LOG4CXX_TRACE(jsonPacketLogger, "initReceive");
  Json::Value document;
  Json::Reader reader;
  if (!reader.parse(message_.data(), message_.data() + message_.size(), document, true)) {
    const std::vector<std::string> errors = reader.errorMessages();
    initUnreadable(errors.empty() ? std::string("json parse error") : "json parse error: " + errors.front());
    return;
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

void Packet::initUnreadable(const std::string& reason) {
  // The envelope alone may still be readable (the rest nests too deep, or is broken): then the caller it
  // names gets `reason` as its answer instead of waiting in vain.
  std::string text;
  Json::Value envelope;
  Json::Reader reader;
  if (!findEnvelope(message_, text) || !reader.parse(text.data(), text.data() + text.size(), envelope, false) ||
      !envelope.isObject()) {
    throw InternalException("json parse error");
  }
  payload_ = Json::Value(Json::objectValue);
  payload_["Dispatch"].swap(envelope);
  extractor_.setRoot(&payload_);
  extractor_.restrictToEnvelope(reason);
  extractor_.openConverters(text_);
  initialised_ = true;
}

void Packet::commitToString() {
  LOG4CXX_TRACE(jsonPacketLogger, "commitToString");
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
  JsonEncoding::logCommittedSize(jsonPacketLogger, message_.size());
  writeOffset_ = 0;
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(jsonPacketLogger, "commit");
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
