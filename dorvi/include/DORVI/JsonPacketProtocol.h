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

namespace JsonEncoding {

// The encoding "json": the members of a packet as a JSON object (members in byte order of their names),
// sent as one line of compact text {"payload":{...}} and a line feed. Calls carry method names.
//
// Thread: any; holds no state that changes after construction. Ownership: holds a reference on the core
// (null in tests).
class DORVI_API PacketProtocol : public DORVI::IPacketProtocol {
public:
  // The largest received document; longer ones end the connection instead of growing without bound.
  static const size_t kDefaultMaxDocumentSize;

  // `charSet` names the narrow texts' set.
  // `receiving` (may be null: no bound) is charged for documents still being received; a document that
  // finds it spent ends its connection.
  PacketProtocol(DORVI::ICore* core, const char* charSet, size_t maxDocumentSize = kDefaultMaxDocumentSize,
                 DORVI::ByteBudget* receiving = nullptr);

  const char* getName() override;
  DORVI::IPacket* createOutPacket(DORVI::IConnection* connection) override;
  DORVI::IPacketReceiver* createPacketReceiver(DORVI::IConnection* connection) override;
  // Appends the record's own object in the indented form, ending with a line feed.
  void storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& bytes) override;
  // Raises InternalException "json parse error" for bytes that are no JSON object (or null).
  void loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& bytes) override;

private:
  ~PacketProtocol() override;

  Common::SmartPtr<DORVI::ICore> core_;
  std::unique_ptr<const BinaryEncoding::TextSettings> text_;
  const size_t maxDocumentSize_;
  Common::SmartPtr<DORVI::ByteBudget> receiving_;
};

}  // namespace JsonEncoding
