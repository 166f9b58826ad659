#pragma once

#include <deque>

#include "DORVI/Export.h"
#include "DORVI/IConfig.h"
#include "HeartbeatMonitor.h"
#include "common/Lock.h"
#include "common/PlatformThread.h"

namespace DORVI {

// The core's one heartbeat thread ("Core.HeartbeatMonitor"): runs the heartbeats of all monitors one at a
// time in the order they are due; each monitor's next heartbeat is due one interval after its previous one
// (callback included) ended. Monitors added before the start are rescheduled from the start.
//
// Ownership: the schedule holds the monitors; each monitor holds the thread until it finishes; the core
// stops the thread before dropping it. Thread: any; the thread's lock is never held while a heartbeat runs.
class DORVI_API HeartbeatMonitorThread : public virtual Common::IRefCnt, public Common::PlatformThread::IDelegate {
public:
  explicit HeartbeatMonitorThread(IConfig* config);
  HeartbeatMonitorThread(const HeartbeatMonitorThread&) = delete;
  HeartbeatMonitorThread& operator=(const HeartbeatMonitorThread&) = delete;

  // Returns once the thread runs; does nothing while it runs.
  void startMonitoring();
  // Ends and joins the thread and drops every scheduled monitor without calling it. `wait` has no effect.
  void stopMonitoring(bool wait);
  // A new monitor (no reference taken for the caller), first due one interval from now. -1 takes the
  // configured HeartbeatPollDelay. Throws InvalidUseException for a null object, remote object or callback.
  HeartbeatMonitor* addMonitor(IObject* object, IRemoteObject* remoteObject, IHeartbeatMonitorCallback* callback,
                               void* cookie, int interval);
  // Takes the monitor off the schedule.
  void remove(HeartbeatMonitor* monitor);

  void ThreadMain() override;

private:
  ~HeartbeatMonitorThread() override;
  // Lock held.
  void insert(const Common::SmartPtr<HeartbeatMonitor>& monitor);

  Common::SmartPtr<IConfig> config_;
  Common::Lock lock_;
  Common::ConditionVariable condition_{&lock_};
  Common::PlatformThread::Handle handle_{};
  bool started_ = false;
  bool running_ = false;
  bool entered_ = false;
  std::deque<Common::SmartPtr<HeartbeatMonitor>> schedule_;
};

}  // namespace DORVI
