#pragma once

#include <atomic>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IDispatcherThreadScope.h"
#include "DORVI/PacketDispatcherPool.h"
#include "DORVI/PacketQueue.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;
class IDispatchContext;
class IPacket;
class ObjectRegistry;
class PacketHandler;
class Statistics;

// Decides on which thread each received packet runs. The packet-handler thread "DORVI.PacketHandler" reads
// envelopes, completes answers itself and passes calls to the pool of the addressed skeleton; priority
// calls and calls to objects that are not activated go to "Priority". Stock pools: "Default" (the given
// number of threads) and "Priority" (one thread).
//
// Ownership: owns the pools and the packet handler. Thread: dispatch from the connections' read threads;
// pool management from one thread at a time (the core's pool operations); takes no lock of its own.
// Failure: pool operations raise InvalidUseException with the pool table unchanged.
class DORVI_API PacketDispatcher : public virtual Common::IRefCnt {
public:
  // A thread count of 0 raises InvalidUseException: such a pool would never execute a call.
  PacketDispatcher(size_t defaultThreads, IDispatcherThreadScope* scope, ICore* core, ObjectRegistry* registry,
                   Statistics* statistics);

  // Queues a received packet with the context of its connection; never blocks on a call. Takes over the
  // packet. `hold` (may be null) is kept until the packet has been handled.
  void dispatch(IPacket* packet, IDispatchContext* context, Common::IRefCnt* hold = nullptr);
  // As dispatch, for a connection's read thread: when the packet handler is between packets and nothing
  // waits for it, the calling thread does the packet handler's work for this packet itself (reads the
  // envelope, completes an answer, passes a call to its pool), sparing one hand-off. That work runs no
  // user code; it is done one packet at a time and in order with the packets the handler thread takes.
  void dispatchFromReader(IPacket* packet, IDispatchContext* context, Common::IRefCnt* hold = nullptr);
  void startProcessing();
  // Terminates the input, stops every pool, joins the packet-handler thread. Queued packets are dropped.
  void stopProcessing();

  // Starts and returns a new pool (no reference taken for the caller). Raises for a name in use or a
  // thread count of 0.
  PacketDispatcherPool* createPool(const char* name, size_t threadCount);
  // Stops and removes a pool; unknown names do nothing. Raises for a stock pool and for a pool that still
  // runs activated skeletons.
  void removePool(const char* name);
  // Raises for an unknown name.
  PacketDispatcherPool* getPool(const char* name);

  PacketDispatcherPool* defaultPool() const { return defaultPool_.get(); }
  PacketDispatcherPool* priorityPool() const { return priorityPool_.get(); }

private:
  ~PacketDispatcher() override;

  Common::SmartPtr<IDispatcherThreadScope> scope_;
  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<ObjectRegistry> registry_;
  Common::SmartPtr<Statistics> statistics_;
  Common::SmartPtr<PacketDispatcherPool> defaultPool_;
  Common::SmartPtr<PacketDispatcherPool> priorityPool_;
  std::map<std::string, Common::SmartPtr<PacketDispatcherPool>> pools_;
  PacketQueue input_;
  std::unique_ptr<PacketHandler> handler_;
  // The started handler, for the read threads that may stand in for it.
  std::atomic<PacketHandler*> started_{nullptr};
};

}  // namespace DORVI
