/*
 * Checks the road by the journal of a fake session: each step notes its name there, and the tests
 * compare the entries with the expected order. The kill deadline is noted in the same journal, so
 * its place after the last step is checked too. Failures are produced by naming the step that
 * should throw, and the log is captured where its lines matter. The end of the file covers the
 * step timer and the life of the refresh thread.
 */
#include "program/SessionRoad.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "program/FakeSessionSteps.h"
#include "program/TimingLog.h"
#include "tellum/ITelemetryProvider.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace {

using Journal = std::vector<std::string>;

// The refresh period of 3600000 ms is one hour, so no refresh falls within a test. Each Road has
// its own fake and so starts with an empty journal.
struct Road {
  FakeSessionSteps steps;
  std::chrono::milliseconds refreshPeriod{3600000};

  int run(StartupMode mode) {
    RoadSettings settings;
    settings.refreshPeriod = refreshPeriod;
    // Replaces the real kill thread, which would otherwise start inside the test process.
    settings.startKillDeadline = [this] { steps.note("kill deadline"); };
    SessionRoad road(steps, mode, L"s-1", tellum::ITelemetryProvider::instance().getTracer("VelmoKyrSession", "1.0"),
                     settings);
    return road.run();
  }
};

// The fake's entry for this step is its name followed by the command line it was given, so it also
// shows that the constructed line is passed on.
const std::string kOpen = "openProjectCommandLine --as-server --hidden \"/m/p.prj\"";

TEST(SessionRoad, FinishedRunsOfEachMode) {
  struct Case {
    StartupMode mode;
    Journal journal;
  };
  // Common to all four modes. The number is the value of SessionState, so "state 2" is
  // Initializing.
  const Journal start = {"connectToBackend", "retrieveInfo", "state 2 Retrieving resources", "retrieveResources"};
  auto with = [&](Journal middle) {
    Journal all = start;
    all.insert(all.end(), middle.begin(), middle.end());
    return all;
  };
  // "state 3" comes from the fake's mode, as the road itself does not send AsReady. The road sends
  // "state 6", AsFinished, and releases the instance after it, because its guard acts when the
  // block is left.
  for (const Case& c : std::vector<Case>{
           {StartupMode::Server,
            with({"constructCommandLine", kOpen, "runServerSession", "state 3 runServerSession", "takeInstance",
                  "closeProject", "state 6 runSession", "releaseInstance", "kill deadline"})},
           // A verify run never opens or closes the project.
           {StartupMode::Verify,
            with({"runVerifySession", "state 3 runVerifySession", "takeInstance", "state 6 runSession",
                  "releaseInstance", "kill deadline"})},
           {StartupMode::WebUI,
            with({"patchWebUIResources", "startWidgetServer", "constructCommandLine", kOpen, "runWebUISession",
                  "state 3 runWebUISession", "takeInstance", "closeProject", "state 6 runSession", "releaseInstance",
                  "kill deadline"})},
           {StartupMode::Rest,
            with({"constructCommandLine", kOpen, "runRESTSession", "state 3 runRESTSession", "takeInstance",
                  "closeProject", "state 6 runSession", "releaseInstance", "kill deadline"})},
       }) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    kyrtest::LogCapture log;
    Road road;
    EXPECT_EQ(road.run(c.mode), 0);
    // Compares the whole journal, so a missing, additional or misplaced call fails.
    EXPECT_EQ(road.steps.journal(), c.journal);
    EXPECT_TRUE(log.contains("Starting up VELMO KYR session s-1"));
    EXPECT_TRUE(log.contains("changing state to INITIALIZING"));
    EXPECT_TRUE(log.contains("changing state to AS_FINISHED"));
    EXPECT_EQ(log.count("KYR.VelmoKyrSession", "ERROR"), 0u);
  }
}

TEST(SessionRoad, WithoutInstanceNothingIsClosed) {
  Road road;
  road.steps.instanceHeld = false;
  EXPECT_EQ(road.run(StartupMode::Server), 0);
  const Journal journal = road.steps.journal();
  // Looks at the last three entries: neither closeProject nor releaseInstance may follow a
  // takeInstance that gave nothing.
  const Journal tail(journal.end() - 3, journal.end());
  EXPECT_EQ(tail, (Journal{"takeInstance (none)", "state 6 runSession", "kill deadline"}));
}

TEST(SessionRoad, ErrorsAndTimeOutInterruptTheSession) {
  struct Case {
    SessionFinishedState result;
    const char* line;
  };
  for (const Case& c : {Case{SessionFinishedState::Errors, "Interrupting session due to errors"},
                        Case{SessionFinishedState::Timeout, "Interrupting session due to timeout"}}) {
    kyrtest::LogCapture log;
    Road road;
    road.steps.modeResult = c.result;
    // The result is 0 because the road itself got to its end; an interrupted session is not a
    // failed step.
    EXPECT_EQ(road.run(StartupMode::Server), 0);
    const Journal journal = road.steps.journal();
    const Journal tail(journal.end() - 3, journal.end());
    // The interruption follows the mode directly, with no takeInstance or closeProject in between.
    EXPECT_EQ(tail, (Journal{"state 3 runServerSession", "interruptSession", "kill deadline"}));
    EXPECT_TRUE(log.contains(c.line));
  }
}

// Not reachable through validation: the road runs no mode and interrupts.
TEST(SessionRoad, InvalidModeGivesErrors) {
  kyrtest::LogCapture log;
  Road road;
  // The project is still opened, since Verify alone skips that. runMode then returns its initial
  // value Errors, and the road ends with 0.
  EXPECT_EQ(road.run(StartupMode::Invalid), 0);
  const Journal journal = road.steps.journal();
  const Journal tail(journal.end() - 2, journal.end());
  EXPECT_EQ(tail, (Journal{"interruptSession", "kill deadline"}));
  EXPECT_TRUE(log.contains("Interrupting session due to errors"));
}

TEST(SessionRoad, FailingStepSendsItsTextAsError) {
  // "state 6" makes the AS_FINISHED report fail while the other states still go through.
  // connectToBackend is left out because its failure leaves no manager to report to; the test
  // after this one covers it.
  for (const std::string step : {"retrieveInfo", "retrieveResources", "openProjectCommandLine", "runServerSession",
                                 "closeProject", "state 6"}) {
    SCOPED_TRACE(step);
    kyrtest::LogCapture log;
    Road road;
    road.steps.failAt = step;
    EXPECT_EQ(road.run(StartupMode::Server), 1);
    const Journal journal = road.steps.journal();
    // For retrieveInfo this is "state 8 retrieveInfo failed". It is the last entry for
    // closeProject too, as the instance is released while the exception passes, before the error
    // is sent.
    EXPECT_EQ(journal.back(), "state 8 " + step + " failed");
    // No deadline: the process ends with the road's result.
    for (const auto& entry : journal) EXPECT_NE(entry, "kill deadline");
    const auto errors = log.events("KYR.VelmoKyrSession", "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, step + " failed");
    EXPECT_TRUE(log.contains("changing state to AS_ERROR"));
  }
}

TEST(SessionRoad, FailureBeforeTheSessionManagerSendsNoState) {
  kyrtest::LogCapture log;
  Road road;
  road.steps.failAt = "connectToBackend";
  road.steps.throwUnknown = true;
  // The fake binds after its step; failing inside it leaves the manager unbound.
  EXPECT_EQ(road.run(StartupMode::Server), 1);
  // The failed step is the single entry: no state is sent and no deadline is started.
  EXPECT_EQ(road.steps.journal(), Journal{"connectToBackend"});
  EXPECT_EQ(log.events("KYR.VelmoKyrSession", "ERROR").at(0).message, "Unknown exception caught");
}

TEST(SessionRoad, UnknownFailureLaterIsSentAsUnknown) {
  Road road;
  road.steps.failAt = "retrieveResources";
  road.steps.throwUnknown = true;
  EXPECT_EQ(road.run(StartupMode::Server), 1);
  // An exception without a text is reported with the road's fixed message.
  EXPECT_EQ(road.steps.journal().back(), "state 8 Unknown exception caught");
}

TEST(SessionRoad, FailedErrorReportPropagates) {
  Road road;
  road.steps.failAt = "state";  // every state report fails, AS_ERROR's too
  // The INITIALIZING report fails first and is caught. The AS_ERROR report that follows lies
  // outside the try block, so its exception leaves run.
  EXPECT_THROW(road.run(StartupMode::Server), std::runtime_error);
}

TEST(SessionRoad, StepsAreTimed) {
  kyrtest::LogCapture log;
  Road road;
  road.steps.failAt = "runServerSession";
  // The return value does not matter here; the logged times do.
  road.run(StartupMode::Server);
  std::vector<std::string> timed;
  for (const auto& e : log.events("KYR.VelmoKyrSession", "INFO")) {
    // Keeps the part before " : duration ", which leaves the step's name: "retrieveInfo : duration
    // 3 ms" gives "retrieveInfo".
    const auto at = e.message.find(" : duration ");
    if (at != std::string::npos) timed.push_back(e.message.substr(0, at));
  }
  // A failing step's time is logged too (OpenProjectCommandLine ended before the mode failed).
  EXPECT_EQ(timed, (std::vector<std::string>{"connectToBackend", "retrieveInfo", "retrieveResources",
                                             "OpenProjectCommandLine"}));
}

// A stream shows a floating-point number with six significant digits by default. 999999 still
// fits, while 1500000 turns into 1.5e+06.
TEST(TimingLog, DurationInTheStreamsDefaultForm) {
  EXPECT_EQ(TimingLog::line("retrieveInfo", 1234), "retrieveInfo : duration 1234 ms");
  EXPECT_EQ(TimingLog::line("x", 0), "x : duration 0 ms");
  EXPECT_EQ(TimingLog::line("x", 999999), "x : duration 999999 ms");
  EXPECT_EQ(TimingLog::line("x", 1500000), "x : duration 1.5e+06 ms");
}

TEST(TimingLog, LogsWhenAnExceptionPasses) {
  kyrtest::LogCapture log;
  try {
    // The timer is destroyed while the exception passes, before the handler is entered. The
    // measured time varies, so the check stops in front of the number.
    TimingLog timing("failing");
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(log.contains("failing : duration "));
}

// The refresh thread runs exactly while the mode runs, also when the mode fails.
struct WaitingForRefreshes : FakeSessionSteps {
  SessionFinishedState runServerSession() override {
    // Holds the mode open until two refreshes have happened, which shows that the thread works
    // repeatedly while the mode runs. The base class then does the normal ending or the failure.
    EXPECT_TRUE(kyrtest::eventually([this] { return refreshes >= 2; }));
    return FakeSessionSteps::runServerSession();
  }
};

TEST(SessionRoad, RefreshThreadRunsWhileTheModeRuns) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    WaitingForRefreshes steps;
    steps.failAt = fail ? "runServerSession" : "";
    RoadSettings settings;
    // Short enough for the mode to see two refreshes quickly.
    settings.refreshPeriod = std::chrono::milliseconds(5);
    settings.startKillDeadline = [] {};
    SessionRoad road(steps, StartupMode::Server, L"s", tellum::ITelemetryProvider::instance().getTracer("t", "1"),
                     settings);
    EXPECT_EQ(road.run(), fail ? 1 : 0);
    // Read after run has returned. The 30 ms that follow are six refresh periods, so a thread that
    // was still running would raise the count.
    const int after = steps.refreshes;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(steps.refreshes, after);
  }
}

}  // namespace
