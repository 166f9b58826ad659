/*
 * Takes a session through its steps in a fixed order. run does the preparation, runMode runs the
 * start-up mode while a second thread refreshes the ticket, and finish turns the mode's result
 * into a closed project or an interrupted session. All of this happens inside one try block, so a
 * throw from any step skips the rest and ends in a single error report and the result 1.
 */
#include "program/SessionRoad.h"

#include <iostream>

#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "program/ExitCodes.h"
#include "program/Loggers.h"
#include "program/ScopedSpans.h"
#include "program/TimingLog.h"

namespace {

// Called from a handler in run, where a second exception would escape and the error state would
// never be sent. Text that cannot be converted is therefore replaced by a fixed message.
std::wstring failureText(const char* text) {
  try {
    return KYRCommon::localCharsToWide(text);
  } catch (const std::exception&) {
    return L"Error message contains invalid characters";
  }
}

}  // namespace

SessionRoad::SessionRoad(SessionSteps& steps, StartupMode mode, std::wstring sessionId,
                         std::shared_ptr<tellum::ITracer> tracer, RoadSettings settings)
    : steps_(steps), mode_(mode), sessionId_(std::move(sessionId)), tracer_(std::move(tracer)),
      settings_(std::move(settings)) {
  if (!settings_.startKillDeadline) settings_.startKillDeadline = [] { startKillThread(kKillDelay, kExitKilled); };
}

int SessionRoad::run() {
  // Stays open until run returns, so the spans of the steps fall within it and the failure status
  // can still be set after the handlers.
  const auto span = startScopedSpan(*tracer_, "run");
  std::wstring failure;
  try {
    MsgLib::selectLanguage(0);
    LOG4CXX_INFO(sessionLogger(), "Starting up VELMO KYR session " << KYRCommon::wideStringToUtf8ForLog(sessionId_));
    {
      // The braces end the timer together with its step. Without them it would run on to the end
      // of the try block and count the later steps as well.
      TimingLog timing("connectToBackend");
      steps_.connectToBackend();
    }
    {
      TimingLog timing("retrieveInfo");
      steps_.retrieveInfo();
    }
    LOG4CXX_INFO(sessionLogger(), "changing state to INITIALIZING");
    // The first state that is sent; connectToBackend has bound the session manager by now.
    steps_.setCurrentState(SessionState::Initializing, L"Retrieving resources");
    {
      TimingLog timing("retrieveResources");
      steps_.retrieveResources();
    }
    // The resources are patched after they have been retrieved and before the widget server
    // starts.
    if (mode_ == StartupMode::WebUI) {
      {
        TimingLog timing("patchWebUIResources");
        steps_.patchWebUIResources();
      }
      TimingLog timing("startWidgetServer");
      steps_.startWidgetServer();
    }
    if (mode_ != StartupMode::Verify) {
      // The span and the timer cover both building the command line and opening the project. If
      // either throws, they still end while the exception passes.
      const auto openSpan = startScopedSpan(*tracer_, "OpenProjectCommandLine");
      TimingLog timing("OpenProjectCommandLine");
      const std::wstring commandLine = steps_.constructCommandLine();
      LOG4CXX_INFO(sessionLogger(), "OpenProjectCommandLine: " << KYRCommon::wideStringToUtf8ForLog(commandLine));
      steps_.openProjectCommandLine(commandLine);
    }
    const SessionFinishedState result = runMode();
    finish(result);
    LOG4CXX_DEBUG(sessionLogger(), "Starting thread to kill this session");
    // Comes after finish, so a failed step never starts the deadline. A throw from here is handled
    // like a failed step.
    settings_.startKillDeadline();
    return 0;
  } catch (const std::exception& e) {
    failure = failureText(e.what());
    std::cerr << e.what();
    std::cerr.flush();
    LOG4CXX_ERROR(sessionLogger(), e.what());
  } catch (...) {
    failure = L"Unknown exception caught";
    LOG4CXX_ERROR(sessionLogger(), "Unknown exception caught");
  }
  span->SetStatus(2, KYRCommon::wideStringToUtf8ForLog(failure));
  // When connectToBackend itself failed there is no manager to tell. The call below is outside the
  // try block, so its own failure is not caught here.
  if (steps_.hasSessionManager()) {
    LOG4CXX_INFO(sessionLogger(), "changing state to AS_ERROR");
    steps_.setCurrentState(SessionState::AsError, failure);
  }
  return 1;
}

SessionFinishedState SessionRoad::runMode() {
  // Stopped on every way out, a mode's failure included.
  TicketRefreshThread refresh(steps_, steps_.refreshMutex(), settings_.refreshPeriod);
  refresh.start();
  // Remains the result for Invalid, which runs no mode; finish then interrupts the session because
  // of errors.
  SessionFinishedState result = SessionFinishedState::Errors;
  switch (mode_) {
    case StartupMode::Server:
      result = steps_.runServerSession();
      break;
    case StartupMode::Verify:
      result = steps_.runVerifySession();
      break;
    case StartupMode::WebUI:
      result = steps_.runWebUISession();
      break;
    case StartupMode::Rest:
      result = steps_.runRESTSession();
      break;
    case StartupMode::Invalid:
      break;
  }
  // Reached when the mode returns. If it throws, this line is skipped and leaving the scope stops
  // the thread.
  refresh.stop();
  return result;
}

void SessionRoad::finish(SessionFinishedState result) {
  if (result == SessionFinishedState::Finished) {
    // takeInstance is called while this guard is initialized, and the guard releases what was
    // taken when the block is left. That is after AS_FINISHED on the normal way, and before
    // AS_ERROR when closeProject or the state report throws.
    struct Release {
      SessionSteps& steps;
      bool held;
      ~Release() {
        if (held) steps.releaseInstance();
      }
    } instance{steps_, steps_.takeInstance()};
    // A verify run has opened no project, and without an instance there is nothing to close it on.
    if (mode_ != StartupMode::Verify && instance.held) {
      const auto closeSpan = startScopedSpan(*tracer_, "CloseProject");
      TimingLog timing("CloseProject");
      steps_.closeProject();
    }
    LOG4CXX_INFO(sessionLogger(), "changing state to AS_FINISHED");
    steps_.setCurrentState(SessionState::AsFinished, L"runSession");
    return;
  }
  // Timeout is the one result left besides Errors. On this way the instance is not taken and the
  // project is not closed here.
  const char* reason = result == SessionFinishedState::Errors ? "Interrupting session due to errors"
                                                              : "Interrupting session due to timeout";
  LOG4CXX_INFO(sessionLogger(), reason);
  steps_.interruptSession();
}
