// Hosted sessions end to end: the session host program against the stand-in KYR server (a process of its
// own), with the stand-in engine and the client library in the host, in each run mode.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostedSessionFixture.h"
#include "StandInProcess.h"
#include "platform/ChildProcess.h"
#include "testing/TempDir.h"

namespace hostedtest {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using States = std::vector<std::pair<int, std::string>>;
// What the platform hears of a session: its states, and -1 "interrupt" when it is asked to interrupt it.
constexpr int kInterrupt = -1;

class HostedSession : public ::testing::Test {
protected:
  void start(const HostedSessionOptions& options = {}) {
    files_ = writeHostedSession(fs::path(dir_.path()) / "world", options);
    // Each start reads only its own run's log and record.
    fs::remove(files_.logFile);
    fs::remove(record());
    server_ = std::make_unique<velmohost::StandInProcess>(standInProgram(), files_.seed.string(), "tcp://127.0.0.1:0",
                                                          std::vector<std::string>{"--archives", files_.archives.string()});
  }

  // Runs the session host in a mode and returns how it ended; it must end within the bound.
  Platform::ProcessEnd run(const std::string& mode, std::vector<std::string> environment = {},
                           const std::vector<std::string>& arguments = {}) {
    environment.push_back("HOSTED_MODEL_RECORD=" + record().string());
    Platform::ProcessStart start;
    start.program = sessionProgram();
    start.arguments = sessionArguments(files_, start.program, server_->uri(), mode);
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    start.environment = sessionEnvironment(files_, environment);
    start.input = Platform::ProcessStart::kNullDevice;
    start.output = Platform::ProcessStart::kNullDevice;
    const int errors = ::open((fs::path(dir_.path()) / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    start.error = errors;
    const pid_t pid = Platform::startProcess(start);
    ::close(errors);
    const Platform::ProcessEnd end = Platform::waitOrKill(pid, std::chrono::seconds(40));
    EXPECT_FALSE(end.overran) << mode;
    return end;
  }

  fs::path record() const { return fs::path(dir_.path()) / "model-record.txt"; }

  States states() {
    States seen;
    for (const nlohmann::json& entry : server_->journal()) {
      if (entry["method"] == "SetCurrentState")
        seen.emplace_back(entry["arguments"]["state"].get<int>(), entry["arguments"]["message"].get<std::string>());
      if (entry["method"] == "InterruptSession") seen.emplace_back(kInterrupt, "interrupt");
    }
    return seen;
  }

  int calls(const std::string& method) {
    int n = 0;
    for (const nlohmann::json& entry : server_->journal()) n += entry["method"] == method;
    return n;
  }

  nlohmann::json lastCall(const std::string& method) {
    nlohmann::json found;
    for (const nlohmann::json& entry : server_->journal())
      if (entry["method"] == method) found = entry;
    return found;
  }

  std::string log() const { return readFile(files_.logFile); }

  // The ticket, in the form the platform hands it over and as its hash, is nowhere the host shows it.
  void expectNoTicketIn(const std::string& text, const char* where) {
    EXPECT_EQ(text.find(files_.ticket), std::string::npos) << where;
    EXPECT_EQ(text.find("hosted-session-ticket"), std::string::npos) << where;
  }

  kyrtest::TempDir dir_{"hosted"};
  HostedSessionFiles files_;
  std::unique_ptr<velmohost::StandInProcess> server_;
};

TEST_F(HostedSession, AServerSessionRunsItsTasksAndReportsEveryState) {
  start();
  const Platform::ProcessEnd end = run("server");
  EXPECT_TRUE(end.succeeded()) << end.code << " " << readFile(fs::path(dir_.path()) / "stderr.txt");
  EXPECT_EQ(states(), (States{{2, "Retrieving resources"},
                              {3, "runServerSession"},
                              {4, "StartedNewTask"},
                              {5, "FinishedAllTasks"},
                              {6, "runSession"}}));

  // The release and the application are on the worker with their markers; the temporary folder is gone.
  const fs::path release = files_.workspace / "VELMO" / files_.options.serviceName;
  EXPECT_TRUE(fs::exists(release / "Bin" / "libvelmo3.dll"));
  EXPECT_TRUE(fs::exists(release / files_.options.serviceName));
  ASSERT_EQ(std::distance(fs::directory_iterator(files_.workspace / "MODELS"), fs::directory_iterator()), 1);
  const fs::path model = fs::directory_iterator(files_.workspace / "MODELS")->path();
  EXPECT_TRUE(fs::exists(model / (model.filename().string() + ".velmopack")));
  EXPECT_TRUE(fs::exists(model / "KYRVersion-4.2.0.1"));
  EXPECT_NE(readFile(model / "MainProject" / "Demo.velmo").find(files_.clientLibraryFolder.string()), std::string::npos);
  for (const auto& entry : fs::directory_iterator(model))
    EXPECT_NE(entry.path().filename().string().rfind("KYRTemp-", 0), 0u) << entry.path();

  // The model got the whole command line with the ticket's hand-over block, never the ticket.
  const std::string record = readFile(this->record());
  EXPECT_NE(record.find("--as-server --hidden --end-user"), std::string::npos) << record;
  EXPECT_NE(record.find("_kyr-ticket "), std::string::npos) << record;
  EXPECT_NE(record.find("_kyr-session-type solver"), std::string::npos) << record;
  EXPECT_NE(record.find("_kyr-dll-directory " + files_.projectLibraryFolder.string()), std::string::npos) << record;
  EXPECT_NE(record.find("ticket: ROOT/alice\n"), std::string::npos) << record;
  // The client library in the model signed in with the ticket it picked up: the platform hears from it as
  // the session's user, with the ticket the host holds, and no one signed in with a password.
  const nlohmann::json report = lastCall("onTelemetry");
  ASSERT_FALSE(report.is_null()) << record;
  EXPECT_EQ(report["arguments"]["ticket"]["environment"], "ROOT");
  EXPECT_EQ(report["arguments"]["ticket"]["username"], "alice");
  EXPECT_EQ(report["arguments"]["ticket"]["ticket"], lastCall("SetCurrentState")["arguments"]["ticket"]["ticket"]);
  EXPECT_EQ(report["arguments"]["sessionActivity"]["app"], files_.options.projectName);
  EXPECT_EQ(calls("Login"), 0);
  EXPECT_GE(count(record, "process "), 1);
  // The hand-over block went with the session.
  const size_t block = record.find("_kyr-ticket ");
  ASSERT_NE(block, std::string::npos);
  const std::string name = record.substr(block + 12, record.find(' ', block + 12) - block - 12);
  EXPECT_FALSE(fs::exists("/dev/shm/" + name)) << name;
  expectNoTicketIn(record, "process list");
  const std::string text = log();
  expectNoTicketIn(text, "log");
  EXPECT_NE(text.find("retrieveResources : duration "), std::string::npos);
  EXPECT_NE(text.find("OpenProjectCommandLine: "), std::string::npos);
  EXPECT_EQ(count(text, "Running procedure kyr::KYRWorkerFinalization"), 1);

  // A second session of the application on the worker downloads nothing.
  const int downloads = calls("GetObjectVersion");
  EXPECT_EQ(downloads, 2);
  EXPECT_TRUE(run("server").succeeded());
  EXPECT_EQ(calls("GetObjectVersion"), downloads);
}

TEST_F(HostedSession, TasksThatDoNotFinishInTimeInterruptTheSession) {
  start();
  const Platform::ProcessEnd end = run("server", {"HOSTED_MODEL_FINISH=0", "HOSTED_MODEL_TASK_MS=300"});
  EXPECT_TRUE(end.succeeded()) << end.code;
  EXPECT_EQ(states(), (States{{2, "Retrieving resources"}, {3, "runServerSession"}, {4, "StartedNewTask"},
                              {kInterrupt, "interrupt"}}));
  const std::string text = log();
  EXPECT_NE(text.find("Interrupting session due to timeout"), std::string::npos);
  EXPECT_EQ(count(text, "Running procedure kyr::KYRWorkerFinalization"), 0);
}

TEST_F(HostedSession, AFailingWorkerInitialisationEndsInTheErrorState) {
  start();
  const Platform::ProcessEnd end = run("server", {"HOSTED_MODEL_INIT_ERROR=42"});
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 1);
  const States seen = states();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (std::pair<int, std::string>{3, "runServerSession"}));
  EXPECT_EQ(seen[2].first, 8);
  EXPECT_NE(seen[2].second.find("Error running procedure"), std::string::npos) << seen[2].second;
  EXPECT_NE(seen[2].second.find("3042"), std::string::npos) << seen[2].second;
}

TEST_F(HostedSession, AMissingClientLibraryIsStartupError1200) {
  start();
  // The engine still finds the model; the project's library folder no longer holds the client library.
  const fs::path model = fs::read_symlink(files_.modelLibrary);
  fs::remove(files_.modelLibrary);
  const Platform::ProcessEnd end = run("server", {"VELMO_STANDIN_MODEL=" + model.string()});
  EXPECT_EQ(end.code, 1);
  const States seen = states();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, 8);
  EXPECT_EQ(seen[1].second, "Application startup error/Cannot load 'VelmoKyrClient.dll' using alternate search path '" +
                                files_.projectLibraryFolder.string() + "' [error 1200].");
}

TEST_F(HostedSession, TheRestHandlerRunsAgainOnItsRetryAnswerFourTimesAtMost) {
  const struct {
    const char* outcomes;
    int runs;
    bool interrupted;
  } rows[] = {{"189,189,189,189,0", 4, true}, {"189,189,0", 3, false}};
  for (const auto& row : rows) {
    start();
    const Platform::ProcessEnd end = run("rest", {std::string("HOSTED_MODEL_REST=") + row.outcomes});
    EXPECT_TRUE(end.succeeded()) << row.outcomes;
    const int runs = count(log(), "Running procedure plexa::api::RESTServiceHandler");
    EXPECT_EQ(runs, row.runs) << row.outcomes;
    States expected{{2, "Retrieving resources"}, {3, "runRESTSession"}};
    expected.push_back(row.interrupted ? std::pair<int, std::string>{kInterrupt, "interrupt"}
                                       : std::pair<int, std::string>{6, "runSession"});
    EXPECT_EQ(states(), expected) << row.outcomes;
    server_.reset();
  }
}

TEST_F(HostedSession, VerifyTellsThePlatformWhetherTheApplicationHasAWebUI) {
  HostedSessionOptions options;
  options.webUI = true;
  start(options);
  const Platform::ProcessEnd end = run("verify");
  EXPECT_TRUE(end.succeeded()) << end.code;
  EXPECT_EQ(states(), (States{{2, "Retrieving resources"}, {3, "runVerifySession"}, {6, "runSession"}}));
  const nlohmann::json update = lastCall("UpdateProjectInfo");
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["arguments"]["attributes"].back(), (nlohmann::json{{"key", "isWebUI"}, {"value", "true"}}));
  EXPECT_EQ(update["arguments"]["project"]["name"], "Demo");
  // Verify never opens the project.
  EXPECT_FALSE(fs::exists(record()));
}

// A release that still needs the widget server: the stand-in one serves the web UI's interfaces at the
// engine's address (through the stand-in web-UI peer), which reports it idle far beyond the default limit.
// The session ends at the first check, the case is saved, and no node process outlives the run.
TEST_F(HostedSession, AnIdleWebUISessionEndsSavesTheCaseAndStopsTheWidgetServer) {
  HostedSessionOptions options;
  options.velmoVersion = "4.53.0.0";
  options.webUI = true;
  start(options);
  const fs::path widgets = fs::path(dir_.path()) / "widgets";
  fs::create_directories(widgets / "WebUIService" / "src");
  fs::copy_file(KYR_WIDGET_STANDIN, widgets / "WebUIService" / "src" / "launch.js");
  const Platform::ProcessEnd end =
      run("WebUI",
          {std::string("WIDGET_STANDIN_WEBUI_PEER=") + KYR_WEBUI_PEER,
           "WIDGET_STANDIN_WEBUI_PEER_ARGS=--statistics-idle-ms 600000 --save-description saved"},
          {"--listenUri", "tcp://127.0.0.1:0", "--widgetServerFolder", widgets.string()});
  EXPECT_TRUE(end.succeeded()) << end.code << " " << readFile(fs::path(dir_.path()) / "stderr.txt");
  EXPECT_EQ(states(), (States{{2, "Retrieving resources"},
                              {3, "runWebUISession"},
                              {4, "StartedNewTask"},
                              {5, "FinishedAllTasks"},
                              {6, "runSession"}}));
  const std::string text = log();
  EXPECT_NE(text.find("node: webui-peer: LISTENING"), std::string::npos) << text;
  EXPECT_NE(text.find("Using maxIdleTime=300 seconds and checkInterval=10 seconds"), std::string::npos);
  EXPECT_NE(text.find("webui idle time (600) is bigger than 300 seconds, quiting"), std::string::npos);
  EXPECT_NE(text.find("webuiSessionSave: finished asynchronous save (0) saved"), std::string::npos);
  EXPECT_NE(text.find("Stopping NodeJS service"), std::string::npos);
  expectNoTicketIn(text, "log");
  // The widget server said who it was; it is gone with the run.
  const size_t at = text.find("node: pid: ");
  ASSERT_NE(at, std::string::npos);
  const pid_t node = std::stoi(text.substr(at + 11));
  EXPECT_NE(::access(("/proc/" + std::to_string(node)).c_str(), F_OK), 0) << node;
}

}  // namespace
}  // namespace hostedtest
