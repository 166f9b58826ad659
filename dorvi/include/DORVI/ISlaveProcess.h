#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;

// A slave program's own object, handed to ICore::run. Thread: startup and shutdown run on the thread of
// run; heartbeatSuccess and heartbeatFail on the core's heartbeat thread, with no lock of the library held.
class DORVI_API ISlaveProcess : public virtual Common::IRefCnt {
public:
  // Once the master has been found, before registering.
  virtual void startup(ICore* core) = 0;
  // At the end of every run that found the master, after the unregistration if there was one.
  virtual void shutdown(ICore* core) = 0;
  virtual void heartbeatSuccess() = 0;
  // A heartbeat to the master failed; the run ends next.
  virtual void heartbeatFail() = 0;
};

}  // namespace DORVI
