#include "DispatcherThread.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/IDispatchContext.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/PacketQueue.h"

namespace DORVI {

namespace {
log4cxx::LoggerPtr dispatcherThreadLogger = log4cxx::Logger::getLogger("DORVI.Core.DispatcherThread");

// After a call, the thread reads the connection the call came on for the next one: spinning this long
// (a few loopback round trips, the time a caller in a loop takes to send its next call), then asleep on
// the connection's input up to kNextCallSleep more. The next call then wakes this thread once, where
// otherwise it wakes the connection's reactor, which hands it on and wakes a pool thread in turn.
const std::chrono::microseconds kNextCallSpin(150);
// Short beside any call time-out; meanwhile a call of another connection for this pool that finds no
// idle thread brings this one back at once.
const std::chrono::microseconds kNextCallSleep(20000);
}  // namespace

DispatcherThread::DispatcherThread(PacketQueue* queue, ICore* core, ObjectRegistry* registry,
                                   IDispatcherThreadScope* scope, std::string name)
    : queue_(queue), dispatch_(core, registry), scope_(scope), name_(std::move(name)) {}

DispatcherThread::~DispatcherThread() { join(); }

void DispatcherThread::start() {
  if (!Common::PlatformThread::Create(0, this, &handle_))
    throw InternalException(("unable to start thread " + name_).c_str(), true);
  started_ = true;
}

void DispatcherThread::join() {
  if (!started_) return;
  Common::PlatformThread::Join(handle_);
  started_ = false;
}

void DispatcherThread::ThreadMain() {
  Common::PlatformThread::SetName(name_.c_str());
  LOG4CXX_TRACE(dispatcherThreadLogger, "enter ThreadMain");
  if (scope_) scope_->onEnter();
  Packet packet;
  while (queue_->pop(packet)) {
    IPacket* p = packet.packet;
    packet.packet = nullptr;
    Common::SmartPtr<IDispatchContext> context = packet.context;
    dispatch_.dispatch(p, context.get(), packet.info);
    // Its hold goes now: the bytes of a call that ran count no more against the connection's bound.
    packet = Packet();
    if (context && !queue_->readyToPop()) readNextCall(context.get());
  }
  if (scope_) scope_->onLeave();
  LOG4CXX_TRACE(dispatcherThreadLogger, "leave ThreadMain");
}

void DispatcherThread::readNextCall(IDispatchContext* context) {
  Common::SmartPtr<IPacketConnection> connection(dynamic_cast<IPacketConnection*>(context->getConnection()));
  if (!connection) return;
  IPacketConnection* reader = connection.get();
  queue_->beginAway([reader] { reader->wakeReader(); });
  // What this thread reads goes through the packet handler to the pools, this one included, as the
  // reactor's reads do; an item for this pool ends the wait, and this thread takes it.
  const bool read = connection->readWhileWaiting([this] { return queue_->readyToPop(); }, kNextCallSpin,
                                                 kNextCallSleep);
  const bool pushed = queue_->endAway();
  // The reading stays parked only for a thread that goes on to run a call it read: one brought by another
  // connection leaves this connection's input to the reactor.
  if (read && !pushed) connection->releaseReading();
}

}  // namespace DORVI
