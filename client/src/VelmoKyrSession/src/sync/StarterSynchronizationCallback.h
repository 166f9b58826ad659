#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "VelmoKyrClient/SynchronizationCallback.h"
#include "common/RefCnt.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/session/Records.h"
#include "velmokyr/session/Services.h"

// The session host's side of the task synchronisation with the client library inside the hosted model: each
// event sets the session's state at the session manager (4 RUNNING on a start, 5 CLOSING when all tasks are
// finished) and wakes the road's main thread, which waits in Wait for the end of the work.
//
// Thread: the client library's threads, the web-UI idle check and the road's main thread meet here; every
// operation holds the one mutex, also across the remote state change, and Wait gives it up only while it
// blocks. One object serves one run: its flags only go from false to true.
// How long Wait waits for the start of a task, and for the end of the work when the start named no time (0).
struct SynchronizationLimits {
  std::chrono::milliseconds startWait{std::chrono::minutes(10)};
  std::chrono::milliseconds defaultTaskTime{std::chrono::hours(1)};
};

class StarterSynchronizationCallback : public ISynchronizationCallback {
public:
  // The current ticket, copied under the lock its renewer replaces it under.
  using TicketProvider = std::function<velmokyr::authentication::KYRTicket()>;

  using Limits = SynchronizationLimits;

  StarterSynchronizationCallback(Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessionManager,
                                 TicketProvider ticket, const velmokyr::session::KYRSession& session,
                                 Limits limits = Limits());
  ~StarterSynchronizationCallback() override;
  StarterSynchronizationCallback(const StarterSynchronizationCallback&) = delete;
  StarterSynchronizationCallback& operator=(const StarterSynchronizationCallback&) = delete;

  // maxTaskTime in milliseconds: -1 no limit, 0 the default limit. A failing state change reaches the
  // caller and the start does not count.
  void StartedNewTask(int maxTaskTime) override;
  // A failing state change is logged; the end counts all the same.
  void FinishedAllTasks() override;
  // True when all tasks finished, false when a limit passed first.
  bool Wait();

private:
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessionManager_;
  const TicketProvider ticket_;
  velmokyr::session::KYRSession session_;
  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool started_ = false;
  bool finished_ = false;
  int maxTaskTime_ = 0;
};
