// Hosted sessions end to end, as the demo runs them: the session host program started as the platform starts
// it, against the stand-in KYR server (a process of its own), with the stand-in engine and the client library
// in the host. What the platform and the worker see: exit codes, the states the server recorded, the worker's
// folders and markers, the ticket in no log, the temporary folder gone; sessions started together; a server
// that goes away in the middle of a download and an engine that breaks down.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostedSessionFixture.h"
#include "StandInProcess.h"
#include "platform/ChildProcess.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace hostedtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using States = std::vector<std::pair<int, std::string>>;
constexpr auto kSessionBound = 60s;

const States kFinishedServerRun{
    {2, "Retrieving resources"}, {3, "runServerSession"}, {4, "StartedNewTask"}, {5, "FinishedAllTasks"}, {6, "runSession"}};

class HostedSessionEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    files_ = writeHostedSession(fs::path(dir_.path()) / "world");
    fs::remove(files_.logFile);
    server_ = std::make_unique<velmohost::StandInProcess>(standInProgram(), files_.seed.string(), "tcp://127.0.0.1:0",
                                                          std::vector<std::string>{"--archives", files_.archives.string()});
  }

  // Starts the session host in a mode; its standard output and error go to a file of the test's.
  pid_t launch(const std::string& mode, const std::vector<std::string>& environment = {}) {
    Platform::ProcessStart start;
    start.program = sessionProgram();
    start.arguments = sessionArguments(files_, start.program, server_->uri(), mode);
    start.environment = sessionEnvironment(files_, environment);
    start.input = Platform::ProcessStart::kNullDevice;
    const int output = ::open(outputFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    start.output = output;
    start.error = output;
    const pid_t pid = Platform::startProcess(start);
    ::close(output);
    return pid;
  }
  Platform::ProcessEnd finish(pid_t pid) {
    const Platform::ProcessEnd end = Platform::waitOrKill(pid, kSessionBound);
    EXPECT_FALSE(end.overran);
    return end;
  }
  Platform::ProcessEnd run(const std::string& mode, const std::vector<std::string>& environment = {}) {
    return finish(launch(mode, environment));
  }

  fs::path outputFile() const { return fs::path(dir_.path()) / "output.txt"; }

  // The states the server recorded from the `from`-th call of its journal on; an interruption as -1.
  States states(size_t from = 0) {
    States seen;
    const std::vector<nlohmann::json> journal = server_->journal();
    for (size_t i = from; i < journal.size(); ++i) {
      const nlohmann::json& entry = journal[i];
      if (entry["method"] == "SetCurrentState")
        seen.emplace_back(entry["arguments"]["state"].get<int>(), entry["arguments"]["message"].get<std::string>());
      if (entry["method"] == "InterruptSession") seen.emplace_back(-1, "interrupt");
    }
    return seen;
  }
  int calls(const std::string& method) {
    int n = 0;
    for (const nlohmann::json& entry : server_->journal()) n += entry["method"] == method;
    return n;
  }

  fs::path releaseFolder() const { return files_.workspace / "VELMO" / files_.options.serviceName; }
  // The application's folder on the worker (the one folder below MODELS), or empty.
  fs::path modelFolder() const {
    const fs::path models = files_.workspace / "MODELS";
    if (!fs::is_directory(models) || fs::is_empty(models)) return {};
    return fs::directory_iterator(models)->path();
  }
  std::vector<std::string> temporaryFolders() const {
    std::vector<std::string> found;
    const fs::path model = modelFolder();
    if (model.empty()) return found;
    for (const auto& entry : fs::directory_iterator(model))
      if (entry.path().filename().string().rfind("KYRTemp-", 0) == 0) found.push_back(entry.path().string());
    return found;
  }

  // The ticket as the platform handed it over, and its hash, appear in none of the session's logs and
  // outputs.
  void expectNoTicketAnywhere() {
    for (const fs::path& file : {files_.logFile, outputFile()}) {
      const std::string text = kyrtest::readFileBytes(file.string());
      EXPECT_EQ(text.find(files_.ticket), std::string::npos) << file;
      EXPECT_EQ(text.find("hosted-session-ticket"), std::string::npos) << file;
    }
  }

  // Makes the release big enough that its download takes a while: 48 MiB added beside the engine.
  void enlargeRelease() {
    const fs::path source = fs::path(dir_.path()) / "payload";
    fs::create_directories(source / "Bin");
    ASSERT_TRUE(kyrtest::writePseudoRandomFile((source / "Bin/payload.bin").string(), 48u << 20));
    fs::path archive;
    for (const auto& entry : fs::directory_iterator(files_.archives))
      if (entry.path().extension() == ".7z") archive = entry.path();
    const std::string command = "cd '" + source.string() + "' && 7zz a -bd -bso0 -bsp0 -mx0 '" + archive.string() +
                                "' Bin/payload.bin >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The server reads its archives when it starts.
    server_ = std::make_unique<velmohost::StandInProcess>(standInProgram(), files_.seed.string(), "tcp://127.0.0.1:0",
                                                          std::vector<std::string>{"--archives", files_.archives.string()});
  }

  kyrtest::TempDir dir_{"hosted-e2e"};
  HostedSessionFiles files_;
  std::unique_ptr<velmohost::StandInProcess> server_;
};

// The demo's sequence: a server, a verify and a REST session on one worker; the first downloads the release
// and the application, the others find them.
TEST_F(HostedSessionEndToEnd, EveryModeRunsOnOneWorkerWhichDownloadsOnce) {
  const struct {
    const char* mode;
    States states;
  } rows[] = {
      {"server", kFinishedServerRun},
      {"verify", {{2, "Retrieving resources"}, {3, "runVerifySession"}, {6, "runSession"}}},
      {"rest", {{2, "Retrieving resources"}, {3, "runRESTSession"}, {6, "runSession"}}},
      {"server", kFinishedServerRun},
  };
  for (const auto& row : rows) {
    const size_t seen = server_->journal().size();
    const Platform::ProcessEnd end = run(row.mode);
    EXPECT_TRUE(end.succeeded()) << row.mode << " " << end.code << "\n" << kyrtest::readFileBytes(outputFile());
    EXPECT_EQ(states(seen), row.states) << row.mode;
    EXPECT_EQ(temporaryFolders(), std::vector<std::string>{}) << row.mode;
  }
  // The release and the package were fetched by the first session only.
  EXPECT_EQ(calls("GetObjectVersion"), 2);

  const std::string service = files_.options.serviceName;
  EXPECT_TRUE(fs::is_regular_file(releaseFolder() / "Bin/libvelmo3.dll"));
  EXPECT_TRUE(fs::is_regular_file(releaseFolder() / service));
  const fs::path model = modelFolder();
  ASSERT_FALSE(model.empty());
  const std::string id = model.filename().string();
  for (const std::string& name : {id, id + ".velmopack", std::string("_VELMOpackInfo"), std::string("KYRVersion"),
                                  std::string("KYRVersion-4.2.0.1")}) {
    EXPECT_TRUE(fs::is_regular_file(model / name)) << name;
  }
  const std::string log = kyrtest::readFileBytes(files_.logFile.string());
  for (const char* step : {"connectToBackend : duration ", "retrieveInfo : duration ", "retrieveResources : duration ",
                           "OpenProjectCommandLine : duration "}) {
    EXPECT_NE(log.find(step), std::string::npos) << step;
  }
  expectNoTicketAnywhere();
}

// Sessions started at the same moment on one worker: every one finishes, and the release and the package
// are downloaded once between them.
TEST_F(HostedSessionEndToEnd, SessionsStartedTogetherAllFinishAndDownloadOnce) {
  for (const int sessions : {2, 10}) {
    SCOPED_TRACE(sessions);
    fs::remove_all(files_.workspace / "VELMO");
    fs::remove_all(files_.workspace / "MODELS");
    const size_t seen = server_->journal().size();
    const int downloads = calls("GetObjectVersion");
    std::vector<pid_t> started;
    for (int i = 0; i < sessions; ++i) started.push_back(launch("server"));
    int finished = 0;
    for (const pid_t pid : started) finished += finish(pid).succeeded();
    EXPECT_EQ(finished, sessions) << kyrtest::readFileBytes(outputFile());
    EXPECT_EQ(calls("GetObjectVersion") - downloads, 2);
    int ended = 0;
    for (const auto& state : states(seen)) ended += state.first == 6;
    EXPECT_EQ(ended, sessions);
    EXPECT_EQ(temporaryFolders(), std::vector<std::string>{});
  }
  expectNoTicketAnywhere();
}

// The server fails the session while the release comes down: it cuts the session's connection in the middle
// of a chunk, or it dies and is back only after a while. Either way the session ends with a non-zero exit and
// marks nothing it did not finish, and the next session fetches everything and runs. When the server is
// reachable again at once, the session reports the error state; one that is still away when the session
// fails never hears of it (the session reports its failure once).
TEST_F(HostedSessionEndToEnd, AServerFailingMidDownloadFailsThatSessionOnly) {
  const struct {
    const char* what;
    nlohmann::json command;
    bool reported;
  } rows[] = {
      {"connection cut", {{"fault", {{"service", "FileRetriever"}, {"method", "NextBytes"}, {"kind", "drop"}, {"times", 1}}}}, true},
      {"server away", {{"restart", {{"downtimeMs", 2000}}}}, false},
  };
  enlargeRelease();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(files_.workspace / "VELMO");
    fs::remove_all(files_.workspace / "MODELS");
    const size_t seen = server_->journal().size();
    const pid_t pid = launch("server");
    bool downloading = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !downloading && std::chrono::steady_clock::now() < deadline;) {
      const std::vector<nlohmann::json> journal = server_->journal();
      for (size_t i = seen; i < journal.size(); ++i) downloading = downloading || journal[i]["method"] == "NextBytes";
      if (!downloading) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(downloading);
    server_->control(row.command);
    const Platform::ProcessEnd end = finish(pid);
    EXPECT_TRUE(end.exited);
    EXPECT_NE(end.code, 0);
    // The release's download broke off: no release marker, no application.
    EXPECT_FALSE(fs::exists(releaseFolder() / files_.options.serviceName));
    EXPECT_TRUE(modelFolder().empty());
    if (row.reported) {
      const States recorded = states(seen);
      ASSERT_FALSE(recorded.empty());
      EXPECT_EQ(recorded.front(), (std::pair<int, std::string>{2, "Retrieving resources"}));
      EXPECT_EQ(recorded.back().first, 8) << recorded.back().second << "\n" << kyrtest::readFileBytes(files_.logFile.string());
    } else {
      // Back from its downtime before the next session starts.
      std::this_thread::sleep_for(2500ms);
    }

    const size_t before = server_->journal().size();
    const Platform::ProcessEnd next = run("server");
    EXPECT_TRUE(next.succeeded()) << next.code << "\n" << kyrtest::readFileBytes(outputFile());
    EXPECT_EQ(states(before), kFinishedServerRun);
    EXPECT_TRUE(fs::is_regular_file(releaseFolder() / files_.options.serviceName));
    EXPECT_TRUE(fs::is_regular_file(releaseFolder() / "Bin/payload.bin"));
  }
  expectNoTicketAnywhere();
}

// The engine breaks down in the worker initialisation: with its own exception the session ends in the error
// state and exit code 1; with a crash of the process the platform sees a non-zero end and no finished
// session. Either way the next session on the worker runs.
TEST_F(HostedSessionEndToEnd, AnEngineBreakingDownInTheInitialisationFailsThatSessionOnly) {
  const struct {
    const char* how;
    bool crash;
  } rows[] = {{"exception", false}, {"signal", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    const size_t seen = server_->journal().size();
    const Platform::ProcessEnd end =
        run("server", {"VELMO_STANDIN_MODEL=" CRASHING_MODEL_LIBRARY, std::string("CRASHING_MODEL=") + row.how});
    const States recorded = states(seen);
    ASSERT_GE(recorded.size(), 2u);
    EXPECT_EQ(recorded[1], (std::pair<int, std::string>{3, "runServerSession"}));
    if (row.crash) {
      EXPECT_FALSE(end.exited);
      // A sanitizer's fault handler reports the fault and aborts.
      EXPECT_TRUE(end.signal == SIGSEGV || end.signal == SIGABRT) << end.signal;
      EXPECT_NE(recorded.back().first, 6);
    } else {
      EXPECT_TRUE(end.exited);
      EXPECT_EQ(end.code, 1);
      EXPECT_EQ(recorded.back().first, 8);
      EXPECT_NE(recorded.back().second.find("the engine broke down in the worker initialisation"), std::string::npos)
          << recorded.back().second;
      EXPECT_EQ(temporaryFolders(), std::vector<std::string>{});
    }

    const size_t before = server_->journal().size();
    const Platform::ProcessEnd next = run("server");
    EXPECT_TRUE(next.succeeded()) << next.code << "\n" << kyrtest::readFileBytes(outputFile());
    EXPECT_EQ(states(before), kFinishedServerRun);
  }
  expectNoTicketAnywhere();
}

}  // namespace
}  // namespace hostedtest
