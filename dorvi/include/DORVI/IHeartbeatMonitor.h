#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IObject;

// The user's side of a heartbeat monitor: told of every heartbeat's outcome and of cancellation.
// Thread: heartbeatSuccess and heartbeatFail run on the core's heartbeat thread, heartbeatCancelled on the
// thread that cancels; no lock of the core is held. They must not throw, and must not cancel their own
// monitor.
class DORVI_API IHeartbeatMonitorCallback : public virtual Common::IRefCnt {
public:
  virtual void heartbeatSuccess(IObject* object, void* cookie) {}
  // true keeps watching; false ends the monitor (no heartbeatCancelled follows).
  virtual bool heartbeatFail(IObject* object, void* cookie) { return false; }
  virtual void heartbeatCancelled(IObject* object, void* cookie) {}
};

// A watch on one remote object, made by ICore::addHeartbeatMonitor.
class DORVI_API IHeartbeatMonitor : public virtual Common::IRefCnt {
public:
  // Stops watching: waits for a heartbeat in progress and its callback, then calls heartbeatCancelled
  // unless the monitor had already ended. A second cancel does nothing.
  virtual void cancel() = 0;
  // Milliseconds each later heartbeat call may take.
  virtual void setInvokeTimeout(int timeout) = 0;
  // Null once the monitor has ended.
  virtual IObject* getObject() = 0;
  virtual IHeartbeatMonitorCallback* getCallback() = 0;
  virtual void* getCookie() = 0;
};

}  // namespace DORVI
