#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "DORVI/CoreLimits.h"
#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacketProtocol.h"
#include "common/RefCnt.h"

namespace BinaryEncoding {
struct TextSettings;
}

namespace RapidJsonEncoding {

// The encoding "rapidjson": the same message form as "json" ({"payload":{...}} and a line feed), written
// while members are inserted, so members keep the order of insertion. Calls carry method names.
//
// Thread: any; holds no state that changes after construction. Ownership: holds a reference on the core
// (null in tests).
class DORVI_API PacketProtocol : public DORVI::IPacketProtocol {
public:
  static const size_t kDefaultMaxDocumentSize;

  // `receiving` (may be null: no bound) is charged for documents still being received; a document that
  // finds it spent ends its connection.
  PacketProtocol(DORVI::ICore* core, const char* charSet, size_t maxDocumentSize = kDefaultMaxDocumentSize,
                 DORVI::ByteBudget* receiving = nullptr);

  const char* getName() override;
  DORVI::IPacket* createOutPacket(DORVI::IConnection* connection) override;
  DORVI::IPacketReceiver* createPacketReceiver(DORVI::IConnection* connection) override;
  // Appends the record's own compact object, without envelope or line feed.
  void storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& bytes) override;
  // Raises InternalException "json parse error" for bytes that are no JSON object: a damaged stored
  // record must not load as an empty one.
  void loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& bytes) override;

private:
  ~PacketProtocol() override;

  Common::SmartPtr<DORVI::ICore> core_;
  std::unique_ptr<const BinaryEncoding::TextSettings> text_;
  const size_t maxDocumentSize_;
  Common::SmartPtr<DORVI::ByteBudget> receiving_;
};

}  // namespace RapidJsonEncoding
