#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IDispatcherThreadScope.h"
#include "DORVI/PacketQueue.h"
#include "common/RefCnt.h"

namespace DORVI {

class DispatcherThread;
class ICore;
class ObjectRegistry;

// A named group of threads ("DORVI.Disp.<name>.<index>") with one shared queue, running the calls of the
// skeletons bound to it.
//
// Ownership: owns its threads. Thread: startProcessing and stopProcessing from the thread managing pools;
// handle from the packet-handler thread.
class DORVI_API PacketDispatcherPool : public virtual Common::IRefCnt {
public:
  PacketDispatcherPool(const std::string& name, size_t threadCount, IDispatcherThreadScope* scope, ICore* core,
                       ObjectRegistry* registry);
  void startProcessing();
  // A running call finishes first; queued packets are not executed.
  void stopProcessing();
  void handle(Packet& packet);

  const std::string& name() const { return name_; }
  size_t threadCount() const { return threadCount_; }

private:
  ~PacketDispatcherPool() override;

  const std::string name_;
  const size_t threadCount_;
  Common::SmartPtr<IDispatcherThreadScope> scope_;
  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<ObjectRegistry> registry_;
  PacketQueue queue_;
  std::vector<std::unique_ptr<DispatcherThread>> threads_;
};

}  // namespace DORVI
