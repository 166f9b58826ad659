#pragma once

#include "DORVI/Export.h"
#include "DORVI/IConnection.h"
#include "common/RefCnt.h"

namespace DORVI {

class IPacket;
class PacketFactory;

// What calls need of a connection besides IConnection: its packet factory and its send operation.
// Implemented by the connection classes.
//
// Thread: any.
class DORVI_API IPacketConnection : public virtual IConnection {
public:
  // The connection's packet factory; null once the connection has been closed.
  virtual Common::SmartPtr<PacketFactory> getPacketFactory() = 0;
  // Queues the packet for sending; the connection owns it from then on and releases it also when the
  // send fails. A failure to queue (closed connection) raises after the packet was released.
  virtual void sendPacket(IPacket* packet) = 0;
};

}  // namespace DORVI
