#pragma once

#include <vector>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IConnection;
class IPacket;
class IPacketReceiver;
class IRecord;

// One named packet encoding: the factory of its packets and receivers. Shared by all connections of a
// core; holds no per-packet state, so every operation may be called from any thread.
class DORVI_API IPacketProtocol : public virtual Common::IRefCnt {
public:
  // "binary", "json" or "rapidjson".
  virtual const char* getName() = 0;
  // A new packet to be sent on the connection; the caller owns it and releases it.
  virtual IPacket* createOutPacket(IConnection* connection) = 0;
  // A new receiver (no reference taken) for the connection's incoming bytes.
  virtual IPacketReceiver* createPacketReceiver(IConnection* connection) = 0;
  // Encodes one record alone, without a packet frame, appending to `bytes`.
  virtual void storeRecord(const IRecord* record, std::vector<unsigned char>& bytes) = 0;
  // Decodes one record from bytes made by storeRecord of the same encoding.
  virtual void loadRecord(IRecord* record, const std::vector<unsigned char>& bytes) = 0;
};

}  // namespace DORVI
