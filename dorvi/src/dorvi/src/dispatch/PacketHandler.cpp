/*
 * Takes packets from the input queue one at a time and either completes them, passes them to a
 * pool or releases them. start() creates the thread that runs ThreadMain(), which loops until
 * pop() returns false; join() therefore blocks until the queue has come to that point.
 */
#include "PacketHandler.h"

#include <exception>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/IPacket.h"
#include "DORVI/ObjectRegistry.h"
#include "DORVI/PacketDispatcherPool.h"
#include "DORVI/PacketQueue.h"
#include "DORVI/Statistics.h"

namespace DORVI {

namespace {
log4cxx::LoggerPtr packetHandlerLogger = log4cxx::Logger::getLogger("DORVI.Core.PacketHandler");
}  // namespace

PacketHandler::PacketHandler(PacketQueue* input, PacketDispatcherPool* priority, Statistics* statistics, ICore* core,
                             ObjectRegistry* registry)
    : input_(input), priority_(priority), statistics_(statistics), dispatch_(core, registry), registry_(registry) {}

// The thread uses the members, so it has to end before they are destroyed.
PacketHandler::~PacketHandler() { join(); }

void PacketHandler::start() {
  if (!Common::PlatformThread::Create(0, this, &handle_))
    throw InternalException("unable to start thread DORVI.PacketHandler", true);
  started_ = true;
}

void PacketHandler::join() {
  // Makes join() harmless when start() never succeeded or when it was called before, as by the
  // destructor after an explicit join.
  if (!started_) return;
  Common::PlatformThread::Join(handle_);
  started_ = false;
}

void PacketHandler::ThreadMain() {
  Common::PlatformThread::SetName("DORVI.PacketHandler");
  LOG4CXX_TRACE(packetHandlerLogger, "enter ThreadMain");
  Packet packet;
  while (input_->pop(packet)) {
    handle(packet);
    // Drops what the local packet still holds, such as its context, before finished() is called
    // and pop() blocks again.
    packet = Packet();
    input_->finished();
  }
  LOG4CXX_TRACE(packetHandlerLogger, "leave ThreadMain");
}

void PacketHandler::handle(Packet& packet) {
  try {
    packet.info.readFrom(packet.packet->getPacketExtractor());
  } catch (const std::exception& e) {
    LOG4CXX_DEBUG(packetHandlerLogger, "discarding packet with unreadable envelope: " << e.what());
    packet.packet->release();
    return;
  } catch (...) {
    LOG4CXX_DEBUG(packetHandlerLogger, "discarding packet with unreadable envelope");
    packet.packet->release();
    return;
  }
  const unsigned char type = packet.info.type;
  switch (type) {
    case kDispatchError:
    case kDispatchResult: {
      if (statistics_) statistics_->noteActivity();
      IPacket* p = packet.packet;
      // dispatch() gets the raw pointer, so the packet record must no longer refer to it.
      packet.packet = nullptr;
      dispatch_.dispatch(p, packet.context.get(), packet.info);
      return;
    }
    case kDispatchInvoke + kPriorityOffset:
    case kDispatchNotify + kPriorityOffset:
    case kDispatchInvokeByName + kPriorityOffset:
    case kDispatchNotifyByName + kPriorityOffset:
      // The pool sees the plain type, so kDispatchInvoke + kPriorityOffset arrives as
      // kDispatchInvoke. The registry is not asked on this path.
      packet.info.type = static_cast<unsigned char>(type - kPriorityOffset);
      priority_->handle(packet);
      return;
    case kDispatchInvoke:
    case kDispatchNotify:
    case kDispatchInvokeByName:
    case kDispatchNotifyByName:
      break;
    default:
      LOG4CXX_ERROR(packetHandlerLogger, "discarding packet of unknown type '" << static_cast<int>(type) << "'");
      packet.packet->release();
      return;
  }
  const int objectId = packet.info.targetObjectId();
  if (objectId == 0) {
    packet.packet->release();
    return;
  }
  if (statistics_) statistics_->noteActivity();
  ActivatedSkeleton skeleton;
  // A skeleton registered without a pool is treated like an unknown object and goes to "Priority".
  if (registry_->getActivatedSkeleton(objectId, skeleton) && skeleton.pool) {
    skeleton.pool->handle(packet);
  } else {
    priority_->handle(packet);
  }
}

}  // namespace DORVI
