#include "widget/NodeJSService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/FileBytes.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

namespace {

using namespace std::chrono_literals;
using kyrsession::NodeJSService;

// Upper bound for waits that normally end much sooner; `kBoundMs` is the same time as a plain
// number for `eventually` and must change with it.
constexpr auto kBound = 10s;
constexpr int kBoundMs = 10000;
// Only the poll interval is shortened, so that forwarders notice a stop sooner; the reap bound
// equals the default.
const kyrsession::NodeJSBounds kShort{20ms, 5000ms};

void writeScript(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode is set.
  std::ofstream(path) << body;
  ::chmod(path.c_str(), 0755);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv replaces it; `had_` tells a variable that was empty from one that was
    // not set, which the destructor removes again.
    if (const char* old = ::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Searches the PATH of the test run and throws when it has no node, so the run tests need one
// installed.
std::wstring realNodeFolder() {
  return kyrsession::findNodeExecutable(L"").parent_path().wstring();
}

// A reaped process has no entry; a zombie still has one.
bool noProcess(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

// Gives the rest of the first matching line: "node: listening: 8080" with the prefix "listening: "
// gives "8080", the 6 being the length of "node: ". No match gives an empty text, which the waits
// below take as not there yet.
std::string lineValue(const kyrtest::LogCapture& log, const std::string& prefix) {
  for (const auto& e : log.events("KYR.NodeJSService"))
    if (e.message.rfind("node: " + prefix, 0) == 0) return e.message.substr(6 + prefix.size());
  return "";
}

// Where node is looked for: the node folder before PATH, PATH alone when the folder is empty or has
// none, and a node without execute rights given them.
TEST(NodeJSServiceFind, NodeFolderFirstThenPath) {
  kyrtest::TempDir dir("widget-find");
  const std::string own = dir.file("own"), onPath = dir.file("path"), empty = dir.file("empty");
  for (const auto& d : {own, onPath, empty}) std::filesystem::create_directory(d);
  writeScript(own + "/node", "#!/bin/sh\n");
  writeScript(onPath + "/node", "#!/bin/sh\n");
  // The double colon puts an empty entry between a folder without node and the one that has it;
  // the lookup has to pass over both.
  ScopedEnv path("PATH", empty + "::" + onPath);
  struct Case {
    std::string folder;
    std::string expected;
  } cases[] = {{own, own + "/node"}, {"", onPath + "/node"}, {empty, onPath + "/node"}};
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    EXPECT_EQ(kyrsession::findNodeExecutable(std::filesystem::path(c.folder).wstring()).string(), c.expected)
        << c.folder;
    EXPECT_TRUE(log.contains("Using node executable at '" + c.expected + "'"));
  }
}

TEST(NodeJSServiceFind, ExecuteRightsAddedOrMissingNodeFails) {
  kyrtest::TempDir dir("widget-find");
  writeScript(dir.file("node"), "#!/bin/sh\n");
  ::chmod(dir.file("node").c_str(), 0644);
  // PATH names a folder that does not exist, so only the folder argument can supply a node, and
  // the second lookup, without one, must fail.
  ScopedEnv path("PATH", dir.file("nothing"));
  {
    kyrtest::LogCapture log;
    EXPECT_EQ(kyrsession::findNodeExecutable(std::filesystem::path(dir.path()).wstring()).string(), dir.file("node"));
    EXPECT_TRUE(log.contains("does not have executable rights, attempting to set them"));
    EXPECT_EQ(::access(dir.file("node").c_str(), X_OK), 0);
  }
  kyrtest::LogCapture log;
  try {
    kyrsession::findNodeExecutable(L"");
    FAIL() << "no node, yet found";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "node js executable not found");
  }
  EXPECT_EQ(log.count("KYR.NodeJSService", "ERROR"), 1u);
  NodeJSService service;
  // The lookup fails before anything is spawned, so `pid` stays at -1 and the destructor has no
  // child to end.
  EXPECT_THROW(service.start(L"x.js", {}, L""), std::runtime_error);
  EXPECT_EQ(service.pid(), -1);
}

// The argument vector: settings in key order as separate arguments, values untouched (quotes and
// backslashes included), the ticket not among them.
TEST(NodeJSServiceArguments, KeyOrderValuesAsGivenNoTicket) {
  // Listed out of order on purpose of the check: the expected vector has "cs." before "ws.kyr."
  // before "ws.port", with the ticket entry gone.
  const std::map<std::wstring, std::wstring> settings{
      {L"ws.port", L"8080"}, {L"cs.engine.uri", L"127.0.0.1:1"}, {L"ws.kyr.token.data", L"SECRET"},
      {L"ws.kyr.project.name", L"a \"b\" c\\d"}};
  const auto arguments = kyrsession::widgetServerArguments("/n/node", L"/s/launch.js", settings);
  const std::vector<std::string> expected{"/n/node", "/s/launch.js", "--cs.engine.uri=127.0.0.1:1",
                                          "--ws.kyr.project.name=a \"b\" c\\d", "--ws.port=8080"};
  EXPECT_EQ(arguments, expected);
  EXPECT_EQ(kyrsession::widgetServerArguments("/n/node", L"/s/l.js", {}).size(), 2u);
  EXPECT_EQ(kyrsession::widgetServerCommandText({"/n/node", "/s/l.js", "--a=b"}), "\"/n/node\" \"/s/l.js\" --a=b");
}

// The stand-in runs: its arguments and stderr reach the log as "node: ..." lines, the ticket reaches it
// through the environment only, neither its command line nor the log shows it, and stop reaps it.
TEST(NodeJSServiceRun, OutputInLogTicketOutOfCommandLineReaped) {
  kyrtest::TempDir dir("widget-run");
  const std::string ticket = "eyJ0aWNrZXQiOiJUT1AtU0VDUkVULTQyIn0=";
  ScopedEnv ticketFile("WIDGET_STANDIN_TICKET_FILE", dir.file("ticket"));
  // Longer than one log message holds, so the line has to arrive in two pieces, counted at the
  // end.
  ScopedEnv longLine("WIDGET_STANDIN_LONG_LINE", "5000");
  kyrtest::LogCapture log;
  NodeJSService service(kShort);
  service.start(std::filesystem::path(KYR_WIDGET_STANDIN).wstring(),
                {{L"ws.port", L"0"}, {L"ws.host", L"127.0.0.1"}, {kyrsession::kWidgetTicketSetting, std::wstring(ticket.begin(), ticket.end())},
                 {L"ws.kyr.project.name", L"a \"b\" c\\d"}},
                realNodeFolder());
  const pid_t pid = service.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(kyrtest::eventually([&] { return !lineValue(log, "listening: ").empty(); }, kBoundMs)) << "no listening line";
  // stderr has a forwarding thread of its own, so the listening line on stdout does not show that
  // the stderr line has reached the log.
  ASSERT_TRUE(kyrtest::eventually([&] { return log.count("KYR.NodeJSService", "ERROR") > 0; }, kBoundMs));

  // The kernel separates arguments here with NUL bytes, so finding the value with its blanks
  // intact shows it went over as one argument.
  std::string cmdline = kyrtest::readFileBytes("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("--ws.kyr.project.name=a \"b\" c\\d"), std::string::npos);
  EXPECT_EQ(cmdline.find(ticket), std::string::npos);
  EXPECT_EQ(cmdline.find("ws.kyr.token.data"), std::string::npos);
  EXPECT_EQ(lineValue(log, "ticket: "), std::to_string(ticket.size()) + " characters");
  EXPECT_EQ(kyrtest::readFileBytes(dir.file("ticket")), ticket);

  // The stand-in listens where it said.
  const int port = std::stoi(lineValue(log, "listening: "));
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);

  service.stop();
  EXPECT_EQ(service.pid(), -1);
  EXPECT_TRUE(noProcess(pid)) << "widget server still there (or a zombie)";
  // -1 means this process has no such child left to wait for: `stop` has already reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

  bool errorLine = false;
  size_t longPieces = 0;
  for (const auto& e : log.events()) {
    EXPECT_EQ(e.message.find(ticket), std::string::npos) << e.message;
    if (e.message == "node: widget-server stand-in on stderr") errorLine = e.level == "ERROR";
    if (e.message.rfind("node: xxx", 0) == 0) {
      ++longPieces;
      // 6 bytes of "node: " plus the 4095 bytes one message may hold. The 5000-byte line splits
      // into 4095 and 905, hence two pieces.
      EXPECT_LE(e.message.size(), 6u + 4095u);
    }
  }
  EXPECT_TRUE(errorLine);
  EXPECT_EQ(longPieces, 2u);
  EXPECT_EQ(lineValue(log, "arg: --ws.kyr.project.name="), "a \"b\" c\\d");
}

// A child that crashes or ignores polite signals is still ended and reaped; stop before start and a
// second stop only log.
TEST(NodeJSServiceRun, CrashAndHangEndReapedStopTwiceOnlyLogs) {
  for (const char* mode : {"crash", "hang"}) {
    ScopedEnv env("WIDGET_STANDIN_MODE", mode);
    kyrtest::LogCapture log;
    NodeJSService service(kShort);
    service.stop();
    service.start(std::filesystem::path(KYR_WIDGET_STANDIN).wstring(), {{L"ws.port", L"0"}}, realNodeFolder());
    const pid_t pid = service.pid();
    ASSERT_TRUE(kyrtest::eventually([&] { return !lineValue(log, "pid: ").empty(); }, kBoundMs)) << mode;
    if (std::string(mode) == "hang") {
      ASSERT_TRUE(kyrtest::eventually([&] { return !lineValue(log, "listening: ").empty(); }, kBoundMs));
      ::kill(pid, SIGTERM);
      // Once this line is logged the child has survived SIGTERM, so an end after `stop` is owed to
      // SIGKILL.
      ASSERT_TRUE(kyrtest::eventually([&] { return log.contains("ignoring SIGTERM"); }, kBoundMs));
    }
    const auto before = std::chrono::steady_clock::now();
    service.stop();
    service.stop();
    // Less than the 5 s reap bound, so a `stop` that used up its whole wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s) << mode;
    EXPECT_TRUE(noProcess(pid)) << mode;
    EXPECT_EQ(log.count("KYR.NodeJSService", "") >= 3u, true);
    size_t stops = 0;
    for (const auto& e : log.events("KYR.NodeJSService")) stops += e.message == "Stopping NodeJS service ...";
    // One stop before the start and two after it; the destructor's own call comes later and is not
    // counted.
    EXPECT_EQ(stops, 3u) << mode;
  }
}

// Run as a child of the next test: starts the stand-in, says its pid and waits to be killed.
TEST(NodeJSServiceHost, HostForKillTest) {
  const char* out = ::getenv("WIDGET_HOST_PID_FILE");
  if (out == nullptr) GTEST_SKIP() << "only run as the host of DiesWithKilledHost";
  kyrtest::LogCapture log;
  NodeJSService service;
  service.start(std::filesystem::path(KYR_WIDGET_STANDIN).wstring(), {{L"ws.port", L"0"}}, realNodeFolder());
  // Only once the child has written all it will, so that no write into a closed pipe ends it instead.
  ASSERT_TRUE(kyrtest::eventually([&] { return !lineValue(log, "listening: ").empty(); }, kBoundMs));
  // Written under another name and then renamed: the parent waits for the final name to exist and
  // so cannot read a half-written pid.
  std::ofstream(std::string(out) + ".part") << service.pid();
  std::filesystem::rename(std::string(out) + ".part", out);
  // Keeps the service alive while the parent kills this process; if that never happens, the sleep
  // ends and the destructor stops the child.
  std::this_thread::sleep_for(kBound);
}

// Killing the host with SIGKILL leaves no widget server behind.
TEST(NodeJSServiceHost, DiesWithKilledHost) {
  kyrtest::TempDir dir("widget-host");
  Platform::ProcessStart host;
  // Runs the test binary itself again; the first argument, "host", is only its argv[0], and the
  // filter picks the one test to run.
  host.program = "/proc/self/exe";
  host.arguments = {"host", "--gtest_filter=NodeJSServiceHost.HostForKillTest"};
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // Without this variable the host test skips itself, as it does in an ordinary run.
  environment.push_back("WIDGET_HOST_PID_FILE=" + dir.file("pid"));
  host.environment = environment;
  host.output = Platform::ProcessStart::kNullDevice;
  const pid_t hostPid = Platform::startProcess(host);
  // Kept rather than asserted at once, so that the host is killed and reaped even when it never
  // reported a pid.
  const bool started = kyrtest::eventually([&] { return std::filesystem::exists(dir.file("pid")); }, kBoundMs);
  ::kill(hostPid, SIGKILL);
  Platform::waitOrKill(hostPid, kBound);
  ASSERT_TRUE(started) << "the host never started the widget server";
  const pid_t node = std::stoi(kyrtest::readFileBytes(dir.file("pid")));
  ASSERT_GT(node, 0);
  // The node was the host's child, not this process's, so it cannot be waited for here; its /proc
  // entry is polled until it has gone.
  const bool died = kyrtest::eventually([&] { return noProcess(node); }, 5000);
  EXPECT_TRUE(died) << "widget server " << node << " outlived its host";
  // Cleans up after a failure, so that the surviving server does not outlive the test run.
  if (!died) ::kill(node, SIGKILL);
}

}  // namespace
