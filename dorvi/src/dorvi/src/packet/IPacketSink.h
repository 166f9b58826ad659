#pragma once

#include "BaseConnection.h"
#include "DORVI/Export.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/PacketFactory.h"
#include "common/RefCnt.h"

namespace DORVI {

class Connection;

// Where a connection's received packets go: in the core, the connection's packet factory (its table of
// waiting callers) together with the packet dispatcher.
//
// Thread: dispatch runs on the connection's reading thread (the reactor's, or a waiting caller's that
// holds the channel's reading), one packet after the other in the order received, without
// the connection's lock (it may send on the connection); abandonPendingCalls runs once, on the thread that
// ends the connection, without the connection's lock. A dispatch may still be under way while the
// connection ends.
class DORVI_API IPacketSink : public virtual Common::IRefCnt {
public:
  // Takes ownership of one complete received packet. `hold` (may be null) is kept while the packet waits
  // for and runs in dispatch, and dropped once it is done with.
  virtual void dispatch(IPacket* packet, Common::IRefCnt* hold) = 0;
  // The connection has ended: every caller still waiting for an answer on it is woken at once.
  // `lost`: the peer ended the connection (callers raise ConnectionLostException); otherwise it was closed
  // through its close operation (callers raise RemoteException "abandoned").
  virtual void abandonPendingCalls(bool lost) = 0;
  // The packet factory of the connection's calls; may be null (a sink that serves no calls).
  virtual Common::SmartPtr<PacketFactory> getPacketFactory() = 0;
};

// Makes the sink of each new connection. The sink may hold the connection; the connection drops the sink
// when it ends, which breaks that cycle.
class DORVI_API IPacketSinkFactory : public virtual Common::IRefCnt {
public:
  // A new sink (no reference taken), or null to discard received packets.
  virtual IPacketSink* createSink(Connection* connection, IPacketProtocol* encoding) = 0;
};

// The cache a connection leaves when it ends (the connection store).
// Thread: any; called with the connection's lock held (lock order: connection, then registry).
class DORVI_API IConnectionRegistry : public virtual Common::IRefCnt {
public:
  virtual void removeConnection(BaseConnection* connection) = 0;
};

}  // namespace DORVI
