#pragma once

#include <cstdint>

#include "DORVI/Export.h"
#include "DORVI/IHeartbeatMonitor.h"
#include "DORVI/IObject.h"
#include "DORVI/IRemoteObject.h"
#include "common/Lock.h"

namespace DORVI {

class HeartbeatMonitorThread;

// One watched remote object: its heartbeat call and the user's callback, run by the heartbeat thread.
// States: idle, running (a heartbeat and its callback in progress), finished (never calls anything again).
//
// Ownership: holds its thread, the object, the remote object and the callback until it finishes; the
// thread's schedule holds the monitor. Thread: execute on the heartbeat thread; the rest on any thread.
// Lock order: monitor, then thread.
class DORVI_API HeartbeatMonitor : public IHeartbeatMonitor {
public:
  HeartbeatMonitor(HeartbeatMonitorThread* thread, IObject* object, IRemoteObject* remoteObject,
                   IHeartbeatMonitorCallback* callback, void* cookie, int interval, int invokeTimeout);

  void cancel() override;
  void setInvokeTimeout(int timeout) override;
  IObject* getObject() override;
  IHeartbeatMonitorCallback* getCallback() override;
  void* getCookie() override;

  // One heartbeat and its callback; false once the monitor is finished. Never throws.
  bool execute();
  int interval() const { return interval_; }

private:
  friend class HeartbeatMonitorThread;
  ~HeartbeatMonitor() override;
  // Lock held.
  void finish();

  Common::Lock lock_;
  Common::ConditionVariable condition_{&lock_};
  Common::SmartPtr<HeartbeatMonitorThread> thread_;
  Common::SmartPtr<IObject> object_;
  Common::SmartPtr<IRemoteObject> remoteObject_;
  Common::SmartPtr<IHeartbeatMonitorCallback> callback_;
  void* cookie_;
  const int interval_;
  int invokeTimeout_;
  int state_ = 0;
  // Guarded by the thread's lock: when the next heartbeat is due, in Common::Time microseconds.
  int64_t due_ = 0;
};

}  // namespace DORVI
