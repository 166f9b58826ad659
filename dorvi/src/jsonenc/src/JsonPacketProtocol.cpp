/*
 * Makes the packets and receivers of the encoding and turns single records into JSON bytes and
 * back. The text settings are probed once, in the constructor, and the same object goes to
 * whatever is created later, so one character set holds for them. Storing and loading a record
 * need no packet: they work on a local tree, and both open the converters and set the root before
 * the record runs.
 */
#include "DORVI/JsonPacketProtocol.h"

#include <log4cxx/logger.h>

#include "DORVI/IRecord.h"
#include "DORVI/PartialParser.h"
#include "JsonInternalException.h"
#include "JsonPacket.h"
#include "JsonPacketReceiver.h"
#include "TextSettings.h"
#include "json/Reader.h"

namespace JsonEncoding {
namespace {

log4cxx::LoggerPtr jsonPacketProtocolLogger = log4cxx::Logger::getLogger("DORVI.Json.PacketProtocol");

}  // namespace

const size_t PacketProtocol::kDefaultMaxDocumentSize = DORVI::PartialParser::defaultMaxDocumentSize;

PacketProtocol::PacketProtocol(DORVI::ICore* core, const char* charSet, size_t maxDocumentSize,
                               DORVI::ByteBudget* receiving)
    : core_(core),
      text_(new BinaryEncoding::TextSettings(BinaryEncoding::TextSettings::probe(charSet ? charSet : ""))),
      maxDocumentSize_(maxDocumentSize),
      receiving_(receiving) {}

PacketProtocol::~PacketProtocol() = default;

const char* PacketProtocol::getName() { return "json"; }

DORVI::IPacket* PacketProtocol::createOutPacket(DORVI::IConnection* connection) {
  LOG4CXX_TRACE(jsonPacketProtocolLogger, "createOutPacket");
  // The caller takes over the new packet and gives it back with release().
  return new Packet(core_.get(), connection, *text_, DORVI::IPacket::Outgoing);
}

DORVI::IPacketReceiver* PacketProtocol::createPacketReceiver(DORVI::IConnection* connection) {
  LOG4CXX_TRACE(jsonPacketProtocolLogger, "createPacketReceiver");
  return new PacketReceiver(core_.get(), connection, *text_, maxDocumentSize_, receiving_.get());
}

void PacketProtocol::storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& bytes) {
  LOG4CXX_TRACE(jsonPacketProtocolLogger, "storeRecord");
  // The bytes are touched last, so a record whose store raises an exception leaves them as they
  // were.
  PacketInserter inserter(nullptr);
  inserter.openConverters(*text_);
  Json::Value root;
  inserter.setRoot(&root);
  record->store(inserter);
  const std::string text = root.toStyledString();
  // Appended like the other encodings do, so records stored one after another keep their order.
  bytes.insert(bytes.end(), text.begin(), text.end());
}

void PacketProtocol::loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& bytes) {
  LOG4CXX_TRACE(jsonPacketProtocolLogger, "loadRecord");
  Json::Value root;
  Json::Reader reader;
  const char* text = reinterpret_cast<const char*>(bytes.data());
  // Parsing alone is not enough: [1,2] and 7 are valid JSON but have no named members, so they get
  // the same error as broken text. The record is untouched until this check has passed.
  if (!reader.parse(text, text + bytes.size(), root, true) || !root.isObject()) {
    throw InternalException("json parse error");
  }
  PacketExtractor extractor(nullptr);
  extractor.openConverters(*text_);
  extractor.setRoot(&root);
  record->load(extractor);
}

}  // namespace JsonEncoding
