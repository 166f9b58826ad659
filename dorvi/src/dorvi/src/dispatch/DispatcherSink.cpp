/*
 * Hands the packets of a connection to the core's dispatcher. Each sink builds its own
 * PacketFactory over the connection; that factory goes along with a packet as its dispatch
 * context, and its pending handlers are the ones abandoned later.
 */
#include "DispatcherSink.h"

#include "Connection.h"

namespace DORVI {

DispatcherSink::DispatcherSink(ICore* core, IPacketConnection* connection, IPacketProtocol* encoding,
                               PacketDispatcher* dispatcher)
    : factory_(new PacketFactory(core, connection, encoding)), dispatcher_(dispatcher) {}

DispatcherSink::~DispatcherSink() = default;

void DispatcherSink::dispatch(IPacket* packet, Common::IRefCnt* hold) {
  // Called on the connection's read thread, which may stand in for the packet handler.
  dispatcher_->dispatchFromReader(packet, factory_.get(), hold);
}

void DispatcherSink::abandonPendingCalls(bool lost) { factory_->abandonPendingHandlers(lost); }

Common::SmartPtr<PacketFactory> DispatcherSink::getPacketFactory() { return factory_; }

DispatcherSinkFactory::DispatcherSinkFactory(ICore* core, PacketDispatcher* dispatcher)
    : core_(core), dispatcher_(dispatcher) {}

DispatcherSinkFactory::~DispatcherSinkFactory() = default;

// Sinks made here share one core and one dispatcher; the connection and encoding are those of the
// call.
IPacketSink* DispatcherSinkFactory::createSink(Connection* connection, IPacketProtocol* encoding) {
  return new DispatcherSink(core_.get(), connection, encoding, dispatcher_.get());
}

}  // namespace DORVI
