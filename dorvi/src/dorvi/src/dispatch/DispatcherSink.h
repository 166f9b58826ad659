#pragma once

#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/PacketDispatcher.h"
#include "DORVI/PacketFactory.h"
#include "IPacketSink.h"

namespace DORVI {

// The sink of a core's connections: received packets go to the core's packet dispatcher with the
// connection's packet factory as their context; ending the connection abandons the calls waiting in that
// factory.
//
// Ownership: holds the factory (which holds the connection) and the dispatcher until the connection ends
// and drops the sink. Thread: as IPacketSink.
class DORVI_API DispatcherSink : public IPacketSink {
public:
  DispatcherSink(ICore* core, IPacketConnection* connection, IPacketProtocol* encoding, PacketDispatcher* dispatcher);

  void dispatch(IPacket* packet, Common::IRefCnt* hold) override;
  void abandonPendingCalls(bool lost) override;
  Common::SmartPtr<PacketFactory> getPacketFactory() override;

private:
  ~DispatcherSink() override;

  Common::SmartPtr<PacketFactory> factory_;
  Common::SmartPtr<PacketDispatcher> dispatcher_;
};

// Makes a DispatcherSink for each connection of one core.
class DORVI_API DispatcherSinkFactory : public IPacketSinkFactory {
public:
  DispatcherSinkFactory(ICore* core, PacketDispatcher* dispatcher);
  IPacketSink* createSink(Connection* connection, IPacketProtocol* encoding) override;

private:
  ~DispatcherSinkFactory() override;

  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<PacketDispatcher> dispatcher_;
};

}  // namespace DORVI
