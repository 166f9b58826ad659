#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "program/KillThread.h"
#include "program/SessionSteps.h"
#include "program/TicketRefreshThread.h"
#include "tellum/ITracer.h"

struct RoadSettings {
  std::chrono::milliseconds refreshPeriod = kTicketRefreshPeriod;
  // Starts the deadline of the tear-down that follows the road; by default the kill thread with
  // kKillDelay and kExitKilled. Throws std::system_error when it cannot.
  std::function<void()> startKillDeadline;
};

// The road of one hosted session: connect, retrieve the session's information and resources, open the
// project, run the start-up mode with the ticket kept fresh, then close the project and report the end, or
// ask the platform to interrupt the session. Each step is timed in the log and traced; the session's
// states go to the session manager. Once the end is reported, the kill deadline starts, so that a hanging
// tear-down cannot keep the process alive.
//
// Thread: runs on the main thread; the refresh thread runs only inside run.
class SessionRoad {
public:
  SessionRoad(SessionSteps& steps, StartupMode mode, std::wstring sessionId, std::shared_ptr<tellum::ITracer> tracer,
              RoadSettings settings = {});

  // 0 when the road got to its end (whatever the session's outcome), 1 when a step failed: the failure is
  // then logged at ERROR, written to standard error and sent as state AS_ERROR when the session manager is
  // bound. A failure to send that state propagates.
  int run();

private:
  SessionFinishedState runMode();
  void finish(SessionFinishedState result);

  SessionSteps& steps_;
  const StartupMode mode_;
  const std::wstring sessionId_;
  std::shared_ptr<tellum::ITracer> tracer_;
  RoadSettings settings_;
};
