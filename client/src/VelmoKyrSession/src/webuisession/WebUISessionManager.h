#pragma once

// The watch over the hosted modelling system's web UI while a web-UI session runs. A thread of its own asks
// the modelling system's core, every check interval, how long it has been idle, and ends the session when
// that is longer than the idle limit: it tells the task synchronisation callback that all tasks are
// finished, and the web-UI run mode, waiting on that callback, goes on to stop the manager. Stopping asks
// the web UI to save the user's case first (with a callback and a bounded wait, or through the older
// synchronous save). The manager itself never ends a process.
//
// The web-UI interface and the statistics of the modelling system's core are bound at the first check, and
// again at every check for as long as no web-UI interface could be bound.
//
// Ownership: reference counted; the idle-check thread holds a reference for as long as it runs.
// Thread: construction, startMonitoring and stopMonitoring on one thread (never the idle-check thread);
// the idle-check thread holds the manager's mutex for each whole check, remote calls included (each bound
// by the core's invocation time-out), so stopMonitoring waits for a check in progress.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "DORVI/ICore.h"
#include "DORVI/IRemoteStatistics.h"
#include "VelmoKyrClient/SynchronizationCallback.h"
#include "common/RefCnt.h"
#include "velmokyr/dispatchable/Services.h"

namespace kyrsession {

struct WebUISessionBounds {
  // How long the asynchronous save waits for the web UI to report that the case has been saved.
  std::chrono::milliseconds saveWait{std::chrono::seconds(300)};
};

class WebUISessionManager : public Common::IRefCnt {
public:
  using Bounds = WebUISessionBounds;

  // `uriWebUI` is the modelling system's end point "tcp://<host>:<port>"; an empty host means 127.0.0.1.
  // A URI that cannot be parsed is kept as given (and logged): the binding at the first check then fails
  // and ends the session. `maxIdleTime` and `checkInterval` are in seconds; a check interval below one
  // second is taken as one second. Binds nothing yet. The callback is not owned and must outlive the
  // manager's checks.
  WebUISessionManager(DORVI::ICore* core, ISynchronizationCallback* callback, const std::string& uriWebUI,
                      int maxIdleTime, int checkInterval, Bounds bounds = Bounds());
  ~WebUISessionManager() override;

  // Starts the idle-check thread; at most once per manager. A thread that cannot be made is raised as
  // std::system_error.
  void startMonitoring();
  // Stops and joins the idle-check thread, saves the case through whatever interface the checks bound,
  // and lets the web-UI interfaces go. Safe before startMonitoring and a second time (a second save is
  // not attempted).
  void stopMonitoring();

  const std::string& uriWebUI() const { return uriWebUI_; }
  std::chrono::seconds checkInterval() const { return checkInterval_; }

private:
  void threadCheckIdleTime();
  bool idleTimeExpired();
  void killSession();
  void setupWebUISession();
  int64_t webuiSessionGetIdleTime();
  void webuiSessionSave();

  Common::SmartPtr<DORVI::ICore> core_;
  ISynchronizationCallback* callback_;
  std::string uriWebUI_;
  const int64_t maxIdleTime_;
  const std::chrono::seconds checkInterval_;
  const Bounds bounds_;
  std::thread monitorThread_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool monitoring_ = false;
  Common::SmartPtr<dispatchable::IDispatchable> dispatchable_;
  Common::SmartPtr<dispatchable::IDispatchable2> dispatchable2_;
  Common::SmartPtr<DORVI::IRemoteStatistics> statistics_;
};

}  // namespace kyrsession
