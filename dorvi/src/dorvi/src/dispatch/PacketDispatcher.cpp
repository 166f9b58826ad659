/*
 * Takes received packets to the packet handler, which works with the thread pools kept here by
 * name. A packet is either queued for the handler's thread or, when the queue permits, handled at
 * once on the connection's read thread. The pools Default and Priority exist from construction on,
 * and further ones come and go through createPool and removePool. Stopping ends the input queue
 * first, then the pools, and the handler last.
 */
#include "DORVI/PacketDispatcher.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/IDispatchContext.h"
#include "DORVI/IPacket.h"
#include "DORVI/ObjectRegistry.h"
#include "DORVI/Statistics.h"
#include "PacketHandler.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr packetDispatcherLogger = log4cxx::Logger::getLogger("DORVI.Core.PacketDispatcher");

const char kDefaultPool[] = "Default";
const char kPriorityPool[] = "Priority";

// A pool without threads would accept packets and never run them, so it is refused before it is
// built.
void refuseZeroThreads(const std::string& name, size_t threadCount) {
  if (threadCount == 0)
    throw InvalidUseException(
        ("PacketDispatcher::createPool: pool '" + name + "' needs at least one thread").c_str(), true);
}

}  // namespace

PacketDispatcher::PacketDispatcher(size_t defaultThreads, IDispatcherThreadScope* scope, ICore* core,
                                   ObjectRegistry* registry, Statistics* statistics)
    : scope_(scope), core_(core), registry_(registry), statistics_(statistics) {
  refuseZeroThreads(kDefaultPool, defaultThreads);
  defaultPool_ = new PacketDispatcherPool(kDefaultPool, defaultThreads, scope, core, registry);
  // Has one thread whatever defaultThreads says; createPool cannot replace it, as the name is
  // already taken.
  priorityPool_ = new PacketDispatcherPool(kPriorityPool, 1, scope, core, registry);
  pools_[kDefaultPool] = defaultPool_;
  pools_[kPriorityPool] = priorityPool_;
}

PacketDispatcher::~PacketDispatcher() { stopProcessing(); }

void PacketDispatcher::dispatch(IPacket* packet, IDispatchContext* context, Common::IRefCnt* hold) {
  LOG4CXX_TRACE(packetDispatcherLogger, "dispatch");
  Packet queued;
  queued.packet = packet;
  queued.context = context;
  queued.hold = hold;
  input_.push(queued);
}

void PacketDispatcher::dispatchFromReader(IPacket* packet, IDispatchContext* context, Common::IRefCnt* hold) {
  // The handler stays while the queue lets this thread stand in: stopping terminates the queue, which
  // waits for the stand-in to end, before the handler goes.
  PacketHandler* handler = started_.load();
  // Before the start and after a stop there is no handler to borrow, so the packet goes to the
  // queue. Once tryHandleInline has agreed, each way out must call endInline exactly once.
  if (handler == nullptr || !input_.tryHandleInline()) {
    dispatch(packet, context, hold);
    return;
  }
  LOG4CXX_TRACE(packetDispatcherLogger, "dispatchFromReader");
  Packet inlined;
  inlined.packet = packet;
  inlined.context = context;
  inlined.hold = hold;
  try {
    handler->handle(inlined);
  } catch (...) {
    input_.endInline();
    throw;
  }
  input_.endInline();
}

void PacketDispatcher::startProcessing() {
  LOG4CXX_TRACE(packetDispatcherLogger, "startProcessing()");
  handler_.reset(new PacketHandler(&input_, priorityPool_.get(), statistics_.get(), core_.get(), registry_.get()));
  handler_->start();
  // Set only once the handler is built and started, since read threads use it as soon as they see
  // it.
  started_ = handler_.get();
  for (auto& pool : pools_) pool.second->startProcessing();
}

void PacketDispatcher::stopProcessing() {
  // Empty before a start and after a stop, so a repeated call, such as the destructor's, does
  // nothing.
  if (!handler_) return;
  LOG4CXX_TRACE(packetDispatcherLogger, "StopProcessing");
  // After the queue is terminated no read thread stands in any more, and none is still doing so.
  input_.terminate();
  started_ = nullptr;
  for (auto& pool : pools_) pool.second->stopProcessing();
  handler_.reset();  // joins
}

PacketDispatcherPool* PacketDispatcher::createPool(const char* name, size_t threadCount) {
  const std::string poolName = name ? name : "";
  if (pools_.count(poolName))
    throw InvalidUseException(("PacketDispatcher::createPool: pool with name '" + poolName + "' already exists").c_str(),
                              true);
  refuseZeroThreads(poolName, threadCount);
  Common::SmartPtr<PacketDispatcherPool> pool(
      new PacketDispatcherPool(poolName, threadCount, scope_.get(), core_.get(), registry_.get()));
  pool->startProcessing();
  pools_[poolName] = pool;
  // The map's reference keeps the pool alive; the pointer returned adds none and is good only
  // while the pool is held.
  return pool.get();
}

void PacketDispatcher::removePool(const char* name) {
  const std::string poolName = name ? name : "";
  if (poolName == kDefaultPool || poolName == kPriorityPool)
    throw InvalidUseException(
        ("PacketDispatcher::createPool: not allowed to remove stock pool '" + poolName + "'").c_str(), true);
  auto it = pools_.find(poolName);
  // Removing an unknown name is silently accepted, whereas getPool raises an exception for one.
  if (it == pools_.end()) return;
  // Calls to a skeleton bound to a stopped pool would never run; the skeletons must leave it first.
  if (registry_ && registry_->servesPool(it->second.get()))
    throw InvalidUseException(
        ("PacketDispatcher::removePool: pool '" + poolName + "' still runs activated objects").c_str(), true);
  // This reference keeps the pool alive after its entry is erased, until its threads have been
  // joined.
  Common::SmartPtr<PacketDispatcherPool> pool = it->second;
  pools_.erase(it);
  pool->stopProcessing();
}

PacketDispatcherPool* PacketDispatcher::getPool(const char* name) {
  const std::string poolName = name ? name : "";
  auto it = pools_.find(poolName);
  if (it == pools_.end())
    throw InvalidUseException(("PacketDispatcher::getPool: pool with name '" + poolName + "' not found").c_str(),
                              true);
  return it->second.get();
}

}  // namespace DORVI
