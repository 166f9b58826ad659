#pragma once

#include "DORVI/DirectDispatch.h"
#include "common/PlatformThread.h"
#include "common/RefCnt.h"

namespace DORVI {

class ObjectRegistry;
class PacketDispatcherPool;
class PacketQueue;
class Statistics;

// The thread "DORVI.PacketHandler": reads the envelope of every received packet, completes answers at once
// and moves calls to the pool of their skeleton ("Priority" for priority calls and unknown objects). It
// never executes a call. A packet whose envelope cannot be read is discarded; the thread goes on.
//
// Ownership: owned by the dispatcher, which outlives it and owns the queues.
class PacketHandler : public Common::PlatformThread::IDelegate {
public:
  PacketHandler(PacketQueue* input, PacketDispatcherPool* priority, Statistics* statistics, ICore* core,
                ObjectRegistry* registry);
  ~PacketHandler() override;
  void start();
  void join();
  void ThreadMain() override;
  // One packet's work; on the handler thread, or on a connection's read thread standing in for it while
  // the handler thread waits (the dispatcher's input queue keeps the two apart).
  void handle(struct Packet& packet);

private:

  PacketQueue* input_;
  Common::SmartPtr<PacketDispatcherPool> priority_;
  Common::SmartPtr<Statistics> statistics_;
  DirectDispatch dispatch_;
  Common::SmartPtr<ObjectRegistry> registry_;
  Common::PlatformThread::Handle handle_{};
  bool started_ = false;
};

}  // namespace DORVI
