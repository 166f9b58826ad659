/*
 * Reads an object id from a packet and creates the remote object for it on that packet's
 * connection; id 0, or a missing packet, connection or core, gives an empty pointer.
 */
#include "DORVI/StubCall.h"

#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"

namespace DORVI {

Common::SmartPtr<IRemoteObject> readRemoteObject(IPacketExtractor& extractor, int index) {
  int id = 0;
  extractor.extractInt(index, id);
  if (id == 0) return {};
  IPacket* packet = extractor.getPacket();
  IConnection* connection = packet != nullptr ? packet->getConnection() : nullptr;
  ICore* core = connection != nullptr ? connection->getCore() : nullptr;
  if (core == nullptr) return {};
  return Common::SmartPtr<IRemoteObject>(core->createRemoteObject(connection, id));
}

}  // namespace DORVI
