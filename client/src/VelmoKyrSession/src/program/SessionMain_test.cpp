/*
 * Tests the program at two levels. runProgram starts the built binary through a shell and checks
 * its exit code and text, while Main calls sessionMain inside the test process with a fake session
 * and the tests read back the options it was given and the log it wrote. The in-process tests
 * share the root logger's level, the environment and the telemetry provider, so a test that
 * changes the level puts it back, and the telemetry test skips itself when the provider is already
 * initialized.
 */
#include "program/SessionMain.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "CollectorPeer.h"
#include "program/ExitCodes.h"
#include "program/FakeSessionSteps.h"
#include "program/MemoryMetric.h"
#include "tellum/ITelemetryProvider.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

namespace {

// A status of -1 means the pipe could not be opened or the command did not exit normally. A normal
// exit gives 0 to 255, so -1 cannot be mistaken for one of the program's codes.
struct Output {
  int status = -1;
  std::string text;
};

// The built program's standard output and error with `arguments`.
Output runProgram(const std::string& arguments) {
  Output out;
  // The arguments reach the shell unquoted, so it splits them at spaces. Standard error joins the
  // same pipe, so a test that matches the whole text also notices anything written there.
  const std::string command = std::string(KYR_SESSION_PROGRAM) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  // pclose waits for the command and returns its wait status, which has to be unpacked before it
  // can be compared with an exit code. The pipe is read to its end first, so that a program with
  // much output is not cut off.
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(SessionProgram, VersionLineAndNothingElse) {
  // The dots of the version are escaped to match literally. regex_match has to cover the whole
  // output, final newline included, so one extra line before or after fails the test.
  const std::regex line(
      "VelmoKyrSession version 26\\.1\\.1\\.0 build on [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(UTC\\) "
      "from source hash [0-9a-f]{40}\n");
  // The second set combines the mode webui, which the next test shows to be rejected, with an
  // --endpoint that has no value. Both are ignored, so --version is acted on before the options
  // are validated.
  for (const char* arguments : {"--version", "--startupMode webui --version --endpoint", "--ticket x --version"}) {
    SCOPED_TRACE(arguments);
    const Output out = runProgram(arguments);
    EXPECT_EQ(out.status, kExitOk);
    EXPECT_TRUE(std::regex_match(out.text, line)) << out.text;
  }
}

TEST(SessionProgram, FailedStartsEndWithTheirOwnCodes) {
  Output out = runProgram("--startupMode webui --sessionId s-7");
  EXPECT_EQ(out.status, kExitInvalidOptions);
  // The id given on the command line appears in the message although the options were rejected.
  EXPECT_NE(out.text.find("Caught exception during VELMO session s-7/invalid startup mode\n"), std::string::npos)
      << out.text;
  out = runProgram("--startupMode rest --endpoint ws://h --projectName p --projectVersion 1 --logonToken t");
  EXPECT_EQ(out.status, kExitInvalidOptions);
  // No id was given here, so the text is matched from the slash on and the part before it is left
  // open.
  EXPECT_NE(out.text.find("/sessionId was not specified\n"), std::string::npos) << out.text;
  // Valid options, but this program has no session steps to run yet.
  out = runProgram("--startupMode rest --endpoint ws://h --projectName p --projectVersion 1 --logonToken t "
                   "--sessionId s");
  EXPECT_EQ(out.status, kExitStartFailed);
}

// Runs sessionMain with a fake session; `seen` receives the options the session was created with.
struct Main {
  // Holds the path of the build parameters file, which Main itself does not create. The successful
  // runs therefore also show that a start works without that file.
  kyrtest::TempDir dir;
  SessionMainSettings settings;
  StartupOptions seen;
  bool created = false;
  FakeSessionSteps* steps = nullptr;
  // Called on each new fake before sessionMain gets it, so that a test can make a step fail. The
  // default does nothing, because calling an empty std::function would throw.
  std::function<void(FakeSessionSteps&)> prepare = [](FakeSessionSteps&) {};

  Main() {
    settings.buildParametersPath = dir.file("build-parameters.json");
    // This must be a function that does nothing, not an empty one: SessionRoad replaces an empty
    // function with the real kill thread, which would then run inside the test process.
    settings.road.startKillDeadline = [] {};
    // The function captures this, so a Main must stay where it was constructed; a copy would still
    // write to the first object's seen and created.
    settings.createSession = [this](const StartupOptions& options) -> std::unique_ptr<SessionSteps> {
      seen = options;
      created = true;
      auto session = std::make_unique<FakeSessionSteps>();
      prepare(*session);
      return session;
    };
  }

  int run(std::vector<const wchar_t*> args) {
    // Element i of args becomes argv[i + 1]. The vector is taken by value, so the caller's list
    // stays unchanged.
    args.insert(args.begin(), L"/opt/kyr/VelmoKyrSession");
    return sessionMain(static_cast<int>(args.size()), args.data(), settings);
  }
};

// These ten elements become argv[1] to argv[10], so whatever plus appends starts at argv[11]. The
// project name holds both encoded forms of a space, '+' and '%20'. No ticket or logon token is
// included; the tests add their own.
const std::vector<const wchar_t*> kValid = {L"--startupMode", L"server", L"--endpoint", L"ws://kyr", L"--projectName",
                                             L"My+App%20v2", L"--projectVersion", L"1.0", L"--sessionId", L"s-1"};

std::vector<const wchar_t*> plus(std::vector<const wchar_t*> more) {
  std::vector<const wchar_t*> all = kValid;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(SessionMain, RunsTheRoadAndLogsTheEnd) {
  kyrtest::LogCapture log;
  Main main;
  EXPECT_EQ(main.run(plus({L"--ticket", L"VElDSw=="})), kExitOk);
  ASSERT_TRUE(main.created);
  // The project name arrives decoded, "My+App%20v2" as "My App v2", while the ticket arrives
  // exactly as given, '=' signs included.
  EXPECT_EQ(main.seen.projectName, L"My App v2");
  EXPECT_EQ(main.seen.ticket, L"VElDSw==");
  EXPECT_TRUE(log.contains("Starting up VELMO KYR session s-1"));
  const auto info = log.events("KYR.VelmoKyrSession", "INFO");
  ASSERT_FALSE(info.empty());
  // The termination line has to be the last INFO event, after those of the road, and the command
  // line has to be the first.
  EXPECT_EQ(info.back().message, "VELMO session s-1 terminated");
  EXPECT_EQ(info.at(0).message, "startup cmdline:");
  EXPECT_EQ(info.at(1).message, "  argv[0]='/opt/kyr/VelmoKyrSession'");
  EXPECT_EQ(info.at(2).message, "  argv[1]='--startupMode'");
  EXPECT_TRUE(log.contains("CPU: "));
}

TEST(SessionMain, FailedRoadEndsWithOne) {
  Main main;
  main.prepare = [](FakeSessionSteps& steps) { steps.failAt = "retrieveInfo"; };
  EXPECT_EQ(main.run(plus({L"--ticket", L"t"})), kExitRoadFailed);
}

TEST(SessionMain, ValidationFailureIsLoggedAndNoSessionIsMade) {
  kyrtest::LogCapture log;
  Main main;
  EXPECT_EQ(main.run({L"--startupMode", L"webui", L"--sessionId", L"s-9"}), kExitInvalidOptions);
  EXPECT_FALSE(main.created);
  const auto errors = log.events("KYR.VelmoKyrSession", "ERROR");
  // Exactly one ERROR event: a failure must not be logged a second time on its way to the exit
  // code. The termination line follows even though no session was made.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Caught exception during VELMO session s-9/invalid startup mode");
  EXPECT_TRUE(log.contains("VELMO session s-9 terminated"));
}

// A start that fails in its set-up or while making the session is no success, and the log says why.
TEST(SessionMain, FailedSetUpIsLoggedWithItsOwnCode) {
  {
    kyrtest::LogCapture log;
    Main main;
    // The temporary stream is closed at the end of this statement, so the damaged text is on disk
    // before the run reads it.
    std::ofstream(main.settings.buildParametersPath) << "{ damaged";
    EXPECT_EQ(main.run(plus({L"--ticket", L"t"})), kExitStartFailed);
    EXPECT_FALSE(main.created);
    const auto errors = log.events("KYR.VelmoKyrSession", "ERROR");
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests whether the message starts with this text. What follows the
    // slash is left open.
    EXPECT_EQ(errors[0].message.rfind("Caught exception during VELMO session s-1/", 0), 0u) << errors[0].message;
  }
  {
    kyrtest::LogCapture log;
    Main main;
    // An int is no std::exception, so this reaches the handler for unknown exceptions, whose
    // message has no text to add.
    main.settings.createSession = [](const StartupOptions&) -> std::unique_ptr<SessionSteps> { throw 7; };
    EXPECT_EQ(main.run(plus({L"--ticket", L"t"})), kExitStartFailed);
    EXPECT_TRUE(log.contains("Caught an unknown exception during VELMO session s-1"));
  }
  {
    kyrtest::LogCapture log;
    Main main;
    main.prepare = [](FakeSessionSteps& steps) { steps.failAt = "state"; };  // AS_ERROR cannot be sent either
    // The INITIALIZING report fails and the road catches that, but its AS_ERROR report fails as
    // well and leaves SessionRoad::run as an exception. The result is therefore kExitStartFailed,
    // not kExitRoadFailed.
    EXPECT_EQ(main.run(plus({L"--ticket", L"t"})), kExitStartFailed);
    EXPECT_TRUE(log.contains("Caught exception during VELMO session s-1/state failed"));
  }
}

// Secrets never reach the log, whatever form they come in; the whole log is read at its most verbose level.
TEST(SessionMain, SecretsAreMaskedInEveryForm) {
  // The level belongs to the whole process, so it is saved here and restored at the end. The
  // checks in between use EXPECT, which goes on after a failure, so a failed check does not skip
  // the restore.
  const auto root = log4cxx::Logger::getRootLogger();
  const auto level = root->getLevel();
  root->setLevel(log4cxx::Level::getAll());
  kyrtest::TempDir dir;
  // The file ends with a newline, but the token is expected without it further down.
  std::ofstream(dir.file("token")) << "SECRET-FILE\n";
  const std::string tokenFile = dir.file("token");
  // Widens the path character by character, which is right for ASCII paths.
  const std::wstring tokenPath(tokenFile.begin(), tokenFile.end());
  ::setenv("VELMOKYR_TICKET", "SECRET-ENV", 1);
  {
    kyrtest::LogCapture log;
    Main main;
    EXPECT_EQ(main.run(plus({L"--logonTokenFile", tokenPath.c_str(), L"--password=SECRET-PW",
                             L"--ticket=SECRET-EQ", L"--logonToken=SECRET-EQ2"})),
              kExitOk);
    // The environment variable wins over --ticket, and the token file wins over --logonToken. The
    // values that lose are still on the command line and have to be masked too.
    EXPECT_EQ(main.seen.ticket, L"SECRET-ENV");
    EXPECT_EQ(main.seen.logonToken, L"SECRET-FILE");
    // The run removes the variable from the environment, so the second block starts without it.
    EXPECT_EQ(::getenv("VELMOKYR_TICKET"), nullptr);
    // In the form name=value the name stays readable and the value alone is masked.
    EXPECT_TRUE(log.contains("='--password=***'"));
    EXPECT_TRUE(log.contains("='--ticket=***'"));
    EXPECT_TRUE(log.contains("='--logonToken=***'"));
    for (const auto& e : log.events()) EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
  }
  {
    kyrtest::LogCapture log;
    Main main;
    EXPECT_EQ(main.run(plus({L"--ticket", L"SECRET-T", L"--logonToken", L"SECRET-L"})), kExitOk);
    // A value that stands as its own argument is replaced whole. The added options start at
    // argv[11], so the ticket's value is argv[12] and the logon token's is argv[14].
    EXPECT_TRUE(log.contains("  argv[12]='***'"));
    EXPECT_TRUE(log.contains("  argv[14]='***'"));
    for (const auto& e : log.events()) EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
  }
  root->setLevel(level);
}

TEST(SessionMain, UnreadableSecretFileRulesTheStartOut) {
  kyrtest::LogCapture log;
  Main main;
  // A secret file that cannot be read counts as invalid options, not as a failed start, and the
  // message names both the file and the option.
  EXPECT_EQ(main.run(plus({L"--ticketFile", L"/nonexistent/ticket"})), kExitInvalidOptions);
  EXPECT_FALSE(main.created);
  EXPECT_TRUE(log.contains("Caught exception during VELMO session s-1/cannot read the file '/nonexistent/ticket' "
                           "named by --ticketFile"));
}

// Protobuf stores strings as plain bytes, so the metric's name can be found in the body without
// decoding it.
bool isMetricsWithUsage(const tellum::testing::Request& r) {
  return r.path == "/v1/metrics" && r.body.find("usage") != std::string::npos;
}

// The session's spans and the memory metric reach an OTLP/HTTP receiver, read by the public field numbers.
TEST(SessionMainTelemetry, SpansAndMemoryMetricReachTheCollector) {
  // There is one provider for the whole process, and an earlier sessionMain call may have
  // initialized it before this test sets its endpoint.
  if (tellum::ITelemetryProvider::instance().isInitialized())
    GTEST_SKIP() << "needs a process of its own, as ctest runs it";
  tellum::testing::Collector collector;
  ::setenv("VELMO_TELEMETRY_ENDPOINT", collector.endpoint().c_str(), 1);
  Main main;
  int64_t workingSet = 0;
  // The memory is collected once a second; the session runs until the receiver has a data point.
  main.settings.createSession = [&](const StartupOptions& options) -> std::unique_ptr<SessionSteps> {
    // A local struct cannot use the enclosing function's variables directly, so it gets pointers
    // to them. They stay valid because both variables outlive the run.
    struct Waiting : FakeSessionSteps {
      tellum::testing::Collector* collector;
      int64_t* workingSet;
      SessionFinishedState runServerSession() override {
        *workingSet = getWorkingSetSize();
        EXPECT_TRUE(kyrtest::eventually(
            [this] {
              // Asks for no requests and no waiting time, so each poll looks at what has arrived
              // so far.
              for (const auto& r : collector->await(0, std::chrono::milliseconds(0)))
                if (isMetricsWithUsage(r)) return true;
              return false;
            },
            5000));
        return FakeSessionSteps::runServerSession();
      }
    };
    auto steps = std::make_unique<Waiting>();
    steps->collector = &collector;
    steps->workingSet = &workingSet;
    return steps;
  };
  EXPECT_EQ(main.run(plus({L"--ticket", L"t"})), kExitOk);
  ::unsetenv("VELMO_TELEMETRY_ENDPOINT");

  std::string traces;
  std::string metrics;
  // The spans may be spread over several requests, so all trace bodies are joined. For the metric
  // the first matching request is enough.
  for (const auto& r : collector.await(2)) {
    if (r.path == "/v1/traces")
      traces += tellum::testing::protocDecode(tellum::testing::kPublicOtlpTraceProto, "otlp.ExportTraceServiceRequest",
                                              r.body);
    if (isMetricsWithUsage(r) && metrics.empty())
      metrics = tellum::testing::protocDecode(tellum::testing::kPublicOtlpMetricsProto,
                                              "otlp.ExportMetricsServiceRequest", r.body);
  }
  for (const char* span : {"sessionMain", "run", "OpenProjectCommandLine", "CloseProject"})
    EXPECT_NE(traces.find(std::string("name: \"") + span + "\""), std::string::npos) << span << "\n" << traces;
  for (const char* attribute : {"service.namespace", "kyr.session.id", "velmo.session.type"})
    EXPECT_NE(traces.find(std::string("key: \"") + attribute + "\""), std::string::npos) << attribute;

  std::smatch found;
  // [\s\S]* is used because '.' does not match a newline. [^}]* cannot pass a closing brace, which
  // keeps the captured number inside the first data point. This is an ASSERT because std::stod
  // would throw on an empty capture.
  ASSERT_TRUE(std::regex_search(
      metrics, found,
      std::regex("name: \"system.memory\"\\s+version: \"1.0\"[\\s\\S]*name: \"usage\"\\s+description: \"Reports memory "
                 "in use by state.\"\\s+unit: \"By\"\\s+sum \\{\\s+data_points \\{[^}]*as_int: ([0-9]+)\\s+"
                 "attributes \\{\\s+key: \"system.memory.state\"\\s+value \\{\\s+string_value: \"used\"")))
      << metrics;
  const double reported = std::stod(found[1]);
  // The session and the metric measure at different moments, so a factor of two is allowed either
  // way: for a working set of 100000000 bytes, values between 50000000 and 200000000 pass.
  EXPECT_GT(reported, workingSet * 0.5);
  EXPECT_LT(reported, workingSet * 2.0);

  // Stopped with the session: no further data points.
  const size_t requests = collector.await(0, std::chrono::milliseconds(0)).size();
  // Longer than the one-second collection interval, so a metric that was still running would have
  // added a request by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(collector.await(0, std::chrono::milliseconds(0)).size(), requests);
}

}  // namespace
