// The library started by modelling systems whose engines lack parts: the current event hub, both event hubs,
// or the virtual data file systems. Each runs as a velmo-host process of its own (one process binds one
// engine), signs in against the test's stand-in server, and tells through its output, its log file and the
// server's metering records what the library made of the engine it found.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ClientTestSupport.h"

namespace {

using namespace clienttest;

const std::string kDiscardFallback =
    "INFO VelmoDiscardEvent: VelmoGetDLLSignalHub: implementation not found, falling back to VelmoGetSignalHub "
    "mechanism";
const std::string kDiscardNone =
    "WARN VelmoDiscardEvent: VelmoGetSignalHub: implementation not found, not installing any "
    "VelmoDiscardEventHandler";
const std::string kSolverFallback =
    "INFO SolverInfoEventHandler: VelmoGetDLLSignalHub: implementation not found, falling back to "
    "VelmoGetSignalHub mechanism";
const std::string kSolverNone =
    "WARN SolverInfoEventHandler: VelmoGetSignalHub: implementation not found, not installing any "
    "SolverInfoEventHandler";
const std::string kNoCaseFileSystem = "INFO no case file system: ";

class EngineBuildTest : public ClientTest {
protected:
  // Model of one build: signs in with the build's name as the model's, shows that the ticket serves a remote
  // call, counts the engine's file systems, raises a solver run and the discard event, and ends the library
  // when the discard did not.
  std::string script(const std::string& build) {
    const std::string path = temp.path() + "/" + build + ".txt";
    std::ofstream out(path);
    out << "string environment ROOT\n"
           "string userName alice\n"
           "string queue \"\"\n"
           "argument _kyr-modelname "
        << build
        << "\n"
           "argument _kyr-modelversion 1.0\n"
           "call KYR_Initialize \"t:"
        << server->uri() << "\" \"t:" << temp.path()
        << "\" t: t: i:0 id:environment id:userName \"t:correct horse\"\n"
           "call KYRM_CreateQueue t: id:queue\n"
           "hook StandIn_FileSystemCount\n"
           "raise solver cplex 12.1 0\n"
           "raise solver cplex 12.1 1\n"
           "raise discard\n"
           "call KYR_IsInitialized\n"
           "call KYR_Finalize\n";
    return path;
  }
  // A log configuration that writes every line of the library to `file` as "LEVEL text".
  std::string logConfiguration(const std::string& build, const std::string& file) {
    const std::string path = temp.path() + "/" + build + ".properties";
    std::ofstream out(path);
    out << "log4j.rootLogger=ALL, F\n"
           "log4j.appender.F=org.apache.log4j.FileAppender\n"
           "log4j.appender.F.File="
        << file
        << "\n"
           "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.F.layout.ConversionPattern=%p %m%n\n";
    return path;
  }
  // The log file's lines that begin with one of the prefixes, in order.
  static std::vector<std::string> linesOf(const std::string& file, const std::vector<std::string>& prefixes) {
    std::ifstream in(file);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
      for (const std::string& p : prefixes)
        if (line.compare(0, p.size(), p) == 0) found.push_back(p);
    return found;
  }
  // The metering records of the model named `app`, once `count` of them came (at most 10 s).
  std::vector<nlohmann::json> recordsOf(const std::string& app, size_t count) {
    std::vector<nlohmann::json> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      found.clear();
      const nlohmann::json answer = server->control({{"metering", true}});
      for (const auto& r : answer["records"])
        if (r.value("app", std::string()) == app) found.push_back(r);
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// Without the current hub the library's handlers subscribe with the older one and say so; without either
// it starts all the same, says so twice, and neither solver runs nor the discard event reach it. An
// engine without virtual data file systems signs in and serves remote calls with no case file system.
TEST_F(EngineBuildTest, TheLibraryStartsOnEngineBuildsLackingHubsOrFileSystems) {
  struct Case {
    const char* build;
    std::vector<std::string> lines;  // the fallback and file-system lines, in order
    int fileSystems;
    bool hub;  // events reach the library's handlers
  };
  const Case cases[] = {
      {"v314", {}, 1, true},
      {"v314lacking", {kDiscardFallback, kSolverFallback}, 1, true},
      {"v314nohub", {kDiscardFallback, kDiscardNone, kSolverFallback, kSolverNone}, 1, false},
      {"v314nofs", {kDiscardFallback, kNoCaseFileSystem, kSolverFallback}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    const std::string logFile = temp.path() + "/" + c.build + ".log";
    // Only the child reads the configuration: this process's logging is set up already.
    setenv("LOG4CXX_CONFIGURATION", logConfiguration(c.build, logFile).c_str(), 1);
    dorvipeer::ChildProcess model({KYR_VELMO_HOST, "--engine", kyrtest::binaryDir() + "/standins/engine/" + c.build,
                                   "--client", KYR_CLIENT_LIBRARY, "--script", script(c.build)});
    unsetenv("LOG4CXX_CONFIGURATION");
    const int handlers = c.hub ? 1 : 0;
    EXPECT_EQ("1", model.line("KYR_Initialize = ")) << model.seen();
    EXPECT_EQ("1", model.line("KYRM_CreateQueue = ")) << model.seen();
    EXPECT_EQ(std::to_string(c.fileSystems), model.line("StandIn_FileSystemCount = ")) << model.seen();
    EXPECT_EQ(std::to_string(handlers), model.line("raise solver = ")) << model.seen();
    EXPECT_EQ(std::to_string(handlers), model.line("raise solver = ")) << model.seen();
    EXPECT_EQ(std::to_string(handlers), model.line("raise discard = ")) << model.seen();
    // The discard event ends the library; where it cannot arrive the library runs on.
    EXPECT_EQ(c.hub ? "0" : "1", model.line("KYR_IsInitialized = ")) << model.seen();
    EXPECT_EQ("1", model.line("KYR_Finalize = ")) << model.seen();
    EXPECT_EQ(0, model.finish(std::chrono::seconds(20))) << model.seen();

    EXPECT_EQ(c.lines, linesOf(logFile, {kDiscardFallback, kDiscardNone, kSolverFallback, kSolverNone,
                                         kNoCaseFileSystem}));
    // The start's report and the final one; the solver's run is in the final one only when it arrived.
    const std::vector<nlohmann::json> records = recordsOf(c.build, 2);
    EXPECT_EQ(2u, records.size());
    if (records.size() != 2u) continue;
    std::vector<std::string> activities;
    for (const auto& a : records[1]["activities"]) activities.push_back(a["name"]);
    const std::vector<std::string> expected =
        c.hub ? std::vector<std::string>{"cplex 12.1", "overall"} : std::vector<std::string>{"overall"};
    EXPECT_EQ(expected, activities);
  }
}

}  // namespace
