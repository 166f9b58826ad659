/*
 * Ties the encoding together: it hands out packets and receivers for connections, and turns single
 * records into bytes and back without any packet. The text settings are determined once in the
 * constructor and shared by reference with everything created here. Stored records use the same
 * inserter and extractor classes as messages, but as bare objects without a payload wrapper.
 */
#include "DORVI/RapidJsonPacketProtocol.h"

#include <string>

#include <log4cxx/logger.h>

#include "DORVI/IRecord.h"
#include "DORVI/PartialParser.h"
#include "RapidJson.h"
#include "RapidJsonInternalException.h"
#include "RapidJsonPacket.h"
#include "RapidJsonPacketReceiver.h"
#include "TextSettings.h"

namespace RapidJsonEncoding {
namespace {

log4cxx::LoggerPtr rapidJsonPacketProtocolLogger = log4cxx::Logger::getLogger("DORVI.RapidJsonEncoding.PacketProtocol");

}  // namespace

const size_t PacketProtocol::kDefaultMaxDocumentSize = DORVI::PartialParser::defaultMaxDocumentSize;

PacketProtocol::PacketProtocol(DORVI::ICore* core, const char* charSet, size_t maxDocumentSize,
                               DORVI::ByteBudget* receiving)
    : core_(core),
      text_(new BinaryEncoding::TextSettings(BinaryEncoding::TextSettings::probe(charSet ? charSet : ""))),
      maxDocumentSize_(maxDocumentSize),
      receiving_(receiving) {}

PacketProtocol::~PacketProtocol() = default;

const char* PacketProtocol::getName() { return "rapidjson"; }

DORVI::IPacket* PacketProtocol::createOutPacket(DORVI::IConnection* connection) {
  LOG4CXX_TRACE(rapidJsonPacketProtocolLogger, "createOutPacket");
  return new Packet(core_.get(), connection, *text_, DORVI::IPacket::Outgoing);
}

DORVI::IPacketReceiver* PacketProtocol::createPacketReceiver(DORVI::IConnection* connection) {
  LOG4CXX_TRACE(rapidJsonPacketProtocolLogger, "createPacketReceiver");
  return new PacketReceiver(core_.get(), connection, *text_, maxDocumentSize_, receiving_.get());
}

// Appends to bytes and leaves what is already there; nothing is appended if the record throws
// while storing. No name table is pushed here, so the record's store must call beginRecord before
// its first member.
void PacketProtocol::storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& bytes) {
  LOG4CXX_TRACE(rapidJsonPacketProtocolLogger, "storeRecord");
  PacketInserter inserter(nullptr, nullptr);
  inserter.openConverters(*text_);
  inserter.writer().StartObject();
  record->store(inserter);
  inserter.writer().EndObject();
  const rapidjson::StringBuffer& text = inserter.ownBuffer();
  const char* begin = text.GetString();
  bytes.insert(bytes.end(), begin, begin + text.GetSize());
}

void PacketProtocol::loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& bytes) {
  LOG4CXX_TRACE(rapidJsonPacketProtocolLogger, "loadRecord");
  // The parser gets its own copy, declared before the document so that it outlives it. Valid JSON
  // that is not an object, such as [1], fails like broken text.
  std::string text(bytes.begin(), bytes.end());
  rapidjson::Document document;
  if (!parseInPlace(text, document) || !document.IsObject()) throw InternalException("json parse error");
  PacketExtractor extractor(nullptr);
  extractor.openConverters(*text_);
  extractor.setRoot(&document);
  record->load(extractor);
}

}  // namespace RapidJsonEncoding
