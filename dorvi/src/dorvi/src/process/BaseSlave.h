#pragma once

#include <string>

#include "DORVI/ICore.h"
#include "DORVI/IHeartbeatMonitor.h"
#include "DORVI/ISlaveProcess.h"
#include "DORVI/SlaveMaster.h"
#include "DORVI/Export.h"
#include "common/Lock.h"

namespace DORVI {

// Where a slave finds its master and under which id it registers.
struct DORVI_API SlaveEnvironment {
  std::string masterURI;   // "HBX_MASTER_URI"
  std::string masterName;  // "HBX_MASTER_NAME"
  std::string procId;      // "HBX_PROCID"
  // The three variables of this process's environment; an unset one is empty.
  static SlaveEnvironment fromProcess();
};

// The slave object of a process run by ICore::run: finds the master, registers, watches the master with
// heartbeats and waits until the master ends it or is lost.
//
// Result codes of run: 0 ended by the master and unregistered; -1 the master was not found by its name;
// -2 the master was lost (a heartbeat failed); -3 another failure; -4 the registration failed.
// Thread: run on the caller's thread; terminate on a dispatcher thread; the heartbeat callbacks on the
// heartbeat thread. The lock guards the three flags; the slave program is never called under it.
class DORVI_API BaseSlave : public SlaveMaster::SlaveSkeleton, public IHeartbeatMonitorCallback {
public:
  BaseSlave(ICore* core, ISlaveProcess* slaveProcess, const SlaveEnvironment& environment);

  int run();

  void terminate() override;
  void heartbeatSuccess(IObject* object, void* cookie) override;
  bool heartbeatFail(IObject* object, void* cookie) override;
  void heartbeatCancelled(IObject* object, void* cookie) override;

private:
  ~BaseSlave() override;
  int runSteps();

  const SlaveEnvironment environment_;
  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<ISlaveProcess> slaveProcess_;
  Common::SmartPtr<IHeartbeatMonitor> heartbeatMonitor_;
  Common::Lock lock_;
  Common::ConditionVariable condition_;
  bool terminateRequested_ = false;
  bool masterLost_ = false;
  int result_ = 0;
};

}  // namespace DORVI
