#pragma once

#include <string>

#include "DORVI/DirectDispatch.h"
#include "DORVI/IDispatcherThreadScope.h"
#include "common/PlatformThread.h"
#include "common/RefCnt.h"

namespace DORVI {

class IDispatchContext;
class PacketQueue;

// One thread of a dispatcher pool: runs the scope's onEnter, executes the pool's packets until the queue is
// terminated, then runs onLeave. Between calls it reads the connection of its last call, when nothing is
// queued and nobody else reads it (see readNextCall).
//
// Ownership: owned by its pool, which outlives it; start and join from the pool's managing thread.
class DispatcherThread : public Common::PlatformThread::IDelegate {
public:
  DispatcherThread(PacketQueue* queue, ICore* core, ObjectRegistry* registry, IDispatcherThreadScope* scope,
                   std::string name);
  ~DispatcherThread() override;
  // Raises InternalException when the system refuses a thread.
  void start();
  void join();
  void ThreadMain() override;

private:
  // Waits for the next item by reading the input of the connection that `context` answers on, where it
  // can be read here now.
  void readNextCall(IDispatchContext* context);

  PacketQueue* queue_;
  DirectDispatch dispatch_;
  Common::SmartPtr<IDispatcherThreadScope> scope_;
  const std::string name_;
  Common::PlatformThread::Handle handle_{};
  bool started_ = false;
};

}  // namespace DORVI
