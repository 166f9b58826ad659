// The web-UI session manager against the stand-in web-UI peer, a process of its own whose statistics answer
// a scripted idle time: the idle limit, the binding of the current or the deprecated interface, the save at
// the stop (answered through the save callback, not answered, synchronous), and the checks' pace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/TcpEcho.h"
#include "webuipeer/WebUiPeerProcess.h"
#include "webuisession/WebUISessionManager.h"
#include "widget/NodeJSService.h"

namespace {

using namespace std::chrono_literals;
using kyrsession::WebUISessionManager;
using kyrtest::LogCapture;
using kyrtest::WebUiPeer;

const char* const kLogger = "KYR.WebUISessionManager";

// The road's side of the synchronisation: only counts the ends it is told of.
class Finished : public ISynchronizationCallback {
public:
  void StartedNewTask(int) override {}
  void FinishedAllTasks() override { ++count; }
  std::atomic<int> count{0};
};

struct HostCore {
  HostCore() {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(5000);
    core = DORVI::ICore::createInstance(nullptr, config.get());
  }
  ~HostCore() { core->shutdown(true); }
  Common::SmartPtr<DORVI::ICore> core;
};

Common::SmartPtr<WebUISessionManager> manager(HostCore& host, Finished& finished, const std::string& uri,
                                             int maxIdle, int interval,
                                             std::chrono::milliseconds saveWait = std::chrono::seconds(10)) {
  kyrsession::WebUISessionBounds bounds;
  bounds.saveWait = saveWait;
  return Common::SmartPtr<WebUISessionManager>(
      new WebUISessionManager(host.core.get(), &finished, uri, maxIdle, interval, bounds));
}

// Whether a check follows the one whose statistics line was read last, i.e. the last one did not end the
// session.
bool anotherCheck(WebUiPeer& peer, const std::string& idleMs) {
  return peer.lineStartingWith("STATISTICS", 5s) == "STATISTICS " + idleMs;
}

bool logged(const LogCapture& log, const std::string& level, const std::string& text) {
  for (const auto& e : log.events(kLogger, level))
    if (e.message == text) return true;
  return false;
}

// A manager watching a peer started with `arguments` (its statistics answer `idleMs`), with what is logged
// and the ends it tells.
struct Watched {
  Watched(std::vector<std::string> arguments, const std::string& idleMs, int maxIdle, int interval,
          std::chrono::milliseconds saveWait = std::chrono::seconds(10))
      : peer(withIdle(std::move(arguments), idleMs)),
        watch(manager(host, finished, peer.uri(), maxIdle, interval, saveWait)) {}
  static std::vector<std::string> withIdle(std::vector<std::string> arguments, const std::string& idleMs) {
    arguments.insert(arguments.end(), {"--statistics-idle-ms", idleMs});
    return arguments;
  }
  LogCapture log;
  WebUiPeer peer;
  HostCore host;
  Finished finished;
  Common::SmartPtr<WebUISessionManager> watch;
};

TEST(WebUISessionManager, IdleTimeUpToTheLimitKeepsTheSessionOneSecondMoreEndsIt) {
  Watched w({}, "2000", 2, 1);
  w.watch->startMonitoring();
  // 2000 ms are the limit of 2 s exactly: a second check follows the first.
  ASSERT_TRUE(anotherCheck(w.peer, "2000"));
  ASSERT_TRUE(anotherCheck(w.peer, "2000"));
  // 2999 ms count as 2 s.
  w.peer.tell("IDLE 2999");
  ASSERT_TRUE(anotherCheck(w.peer, "2999") || anotherCheck(w.peer, "2999"));
  ASSERT_TRUE(anotherCheck(w.peer, "2999"));
  EXPECT_EQ(w.finished.count, 0);
  w.peer.tell("IDLE 3000");
  ASSERT_TRUE(kyrtest::eventually([&] { return w.finished.count > 0; }, 5000));
  EXPECT_TRUE(logged(w.log, "WARN", "webui idle time (3) is bigger than 2 seconds, quiting"));
  EXPECT_TRUE(w.log.contains("Attached to Dispatchable2 interface"));
  EXPECT_TRUE(w.log.contains("webuiSessionGetIdleTime() -> 2000 milliseconds"));
  // The end is told once and the checks stop with it.
  EXPECT_EQ(w.peer.lineStartingWith("STATISTICS 3000", 5s), "STATISTICS 3000");
  EXPECT_EQ(w.peer.lineStartingWith("STATISTICS", 2500ms), "");
  EXPECT_EQ(w.finished.count, 1);
  EXPECT_EQ(w.log.count(kLogger, "ERROR"), 0u);
  w.watch->stopMonitoring();
  EXPECT_EQ(w.peer.line(5s), "SAVE");
}

// The save at the stop, through the save callback: answered within the wait, or never.
TEST(WebUISessionManager, AsynchronousSaveWaitsForTheCallbackWithinItsBound) {
  const struct {
    std::vector<std::string> peer;
    std::chrono::milliseconds saveWait;
    const char* level;
    const char* text;
  } cases[] = {
      {{"--save-delay-ms", "200", "--save-code", "5", "--save-description", "saved"}, 20s, "INFO",
       "webuiSessionSave: finished asynchronous save (5) saved"},
      {{"--no-callback"}, 1s, "ERROR",
       "webuiSessionSave: timeout after waiting for 1 seconds for the case-save to complete, continuing with "
       "shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Watched w(c.peer, "0", 300, 1, c.saveWait);
    w.watch->startMonitoring();
    ASSERT_EQ(w.peer.line(5s), "STATISTICS 0");
    const auto started = std::chrono::steady_clock::now();
    w.watch->stopMonitoring();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, c.saveWait + 3s);
    EXPECT_GE(took, std::min<std::chrono::milliseconds>(200ms, c.saveWait));
    EXPECT_TRUE(w.log.contains("webuiSessionSave: starting asynchronous save"));
    EXPECT_TRUE(logged(w.log, c.level, c.text));
    EXPECT_EQ(w.peer.lineStartingWith("SAVE", 5s), "SAVE");
    EXPECT_EQ(w.finished.count, 0);
  }
}

TEST(WebUISessionManager, DeprecatedInterfaceSavesSynchronously) {
  Watched w({"--interface", "Dispatchable", "--save-delay-ms", "300"}, "0", 300, 1);
  w.watch->startMonitoring();
  ASSERT_EQ(w.peer.line(5s), "STATISTICS 0");
  const auto started = std::chrono::steady_clock::now();
  w.watch->stopMonitoring();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(w.peer.line(5s), "SAVE");
  EXPECT_TRUE(logged(
      w.log, "WARN", "Unable to attach Dispatchable2 interface, attempting to resume deprecated Dispatchable interface"));
  EXPECT_TRUE(logged(w.log, "INFO", "Attached to deprecated Dispatchable interface"));
  EXPECT_TRUE(logged(w.log, "INFO", "webuiSessionSave: starting deprecated synchronous save"));
  EXPECT_TRUE(logged(w.log, "INFO", "webuiSessionSave: finished deprecated synchronous save"));
  EXPECT_FALSE(w.log.contains("asynchronous"));
}

// What the first check finds: whether it ends the session and what it logs.
TEST(WebUISessionManager, FirstCheckBindsOrEndsTheSession) {
  const std::string wrong = "0000000000000000000000000000000000000000";
  const struct {
    std::vector<std::string> peer;
    bool ends;
    const char* level;
    std::string text;
  } cases[] = {
      // The deprecated interface of another version: the check fails.
      {{"--interface", "Dispatchable", "--version", wrong}, true, "ERROR",
       "idleTimeExpired: caught DORVI exception: Unable to determine version for object 'dispatchable/Dispatchable', "
       "due to exception 'Remote version ('" + wrong + "') for object 'dispatchable/Dispatchable' does not match the "
       "expected version '15963c603d4508704fd1473537c1f44c2cde243a''"},
      // The current interface of another version: noted, then the deprecated one is looked for.
      {{"--version", wrong}, false, "DEBUG",
       "Exception caught while trying to connection to dispatchable/Dispatchable2: Unable to determine version for "
       "object 'dispatchable/Dispatchable2', due to exception 'Remote version ('" + wrong + "') for object "
       "'dispatchable/Dispatchable2' does not match the expected version '0c5b93dc1fc244b3c23f0e4986a5d553d013273d''"},
      // Neither: the checks go on with the statistics alone.
      {{"--interface", "none"}, false, "ERROR", "Unable to attach Dispatchable interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Watched w(c.peer, "0", 300, 1);
    w.watch->startMonitoring();
    if (c.ends) {
      ASSERT_TRUE(kyrtest::eventually([&] { return w.finished.count > 0; }, 5000));
    } else {
      ASSERT_TRUE(anotherCheck(w.peer, "0"));
      ASSERT_TRUE(anotherCheck(w.peer, "0"));
      EXPECT_EQ(w.finished.count, 0);
    }
    w.watch->stopMonitoring();
    EXPECT_TRUE(logged(w.log, c.level, c.text));
    // Nothing was bound that could save.
    EXPECT_FALSE(w.log.contains("webuiSessionSave"));
  }
}

TEST(WebUISessionManager, UnreachableWebUiEndsTheSessionAtTheFirstCheck) {
  LogCapture log;
  HostCore host;
  Finished finished;
  // A port nobody listens on.
  auto watch = manager(host, finished, "tcp://127.0.0.1:1", 300, 1);
  watch->startMonitoring();
  ASSERT_TRUE(kyrtest::eventually([&] { return finished.count > 0; }, 10000));
  watch->stopMonitoring();
  EXPECT_EQ(finished.count, 1);
  const auto errors = log.events(kLogger, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message.rfind("idleTimeExpired: caught ", 0), 0u) << errors[0].message;
}

// A pause below one second would make the checks a busy loop of remote calls.
TEST(WebUISessionManager, CheckIntervalBelowOneSecondChecksEverySecond) {
  for (int interval : {0, -5}) {
    SCOPED_TRACE(interval);
    Watched w({}, "0", 300, interval);
    EXPECT_EQ(w.watch->checkInterval(), 1s);
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    w.watch->startMonitoring();
    int checks = 0;
    for (auto left = 2500ms; left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
      if (w.peer.lineStartingWith("STATISTICS", left).empty()) break;
      ++checks;
    }
    w.watch->stopMonitoring();
    EXPECT_GE(checks, 1);
    EXPECT_LE(checks, 3);
  }
}

// A session that ends before the first check has bound nothing and saves nothing.
TEST(WebUISessionManager, StopBeforeTheFirstCheckSavesNothing) {
  Watched w({}, "0", 300, 60);
  w.watch->startMonitoring();
  const auto started = std::chrono::steady_clock::now();
  w.watch->stopMonitoring();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  w.watch->stopMonitoring();  // a second stop only logs
  EXPECT_FALSE(w.log.contains("webuiSessionSave"));
  EXPECT_FALSE(w.log.contains("setupWebUISession"));
  EXPECT_EQ(w.log.count(kLogger, "ERROR"), 0u);
  EXPECT_EQ(w.peer.line(500ms), "");
}

TEST(WebUISessionManager, EndPointWithoutHostIsTheLoopbackAddress) {
  const struct {
    const char* given;
    const char* used;
    bool warned;
  } cases[] = {
      {"tcp://:5000", "tcp://127.0.0.1:5000", false},
      {"tcp://10.1.2.3:5000", "tcp://10.1.2.3:5000", false},
      {"no scheme", "no scheme", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    LogCapture log;
    HostCore host;
    Finished finished;
    auto watch = manager(host, finished, c.given, 300, 10);
    EXPECT_EQ(watch->uriWebUI(), c.used);
    EXPECT_EQ(log.contains(std::string("unable to parse uriWebUI = '") + c.given + "':"), c.warned);
  }
}

bool acceptsConnections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

// The stand-in widget server puts the web-UI interfaces at the engine's address it is given; an idle session
// there ends, its case is saved, and stopping the widget server takes the end point with it.
TEST(WebUISessionManager, IdleSessionBehindTheStandInWidgetServerEnds) {
  ::setenv("WIDGET_STANDIN_WEBUI_PEER", KYR_WEBUI_PEER, 1);
  ::setenv("WIDGET_STANDIN_WEBUI_PEER_ARGS", "--statistics-idle-ms 5000 --save-description done", 1);
  uint16_t port = 0;
  ::close(kyrtest::loopbackListener(port));
  LogCapture log;
  kyrsession::NodeJSService widgets(kyrsession::NodeJSBounds{20ms, 5000ms});
  widgets.start(std::filesystem::path(KYR_WIDGET_STANDIN).wstring(),
                {{L"ws.port", L"0"}, {L"cs.engine.uri", L"127.0.0.1:" + std::to_wstring(port)}}, L"");
  ::unsetenv("WIDGET_STANDIN_WEBUI_PEER");
  ::unsetenv("WIDGET_STANDIN_WEBUI_PEER_ARGS");
  ASSERT_TRUE(kyrtest::eventually([&] { return log.contains("webui-peer: LISTENING"); }, 10000));
  HostCore host;
  Finished finished;
  auto watch = manager(host, finished, "tcp://:" + std::to_string(port), 4, 1);
  watch->startMonitoring();
  ASSERT_TRUE(kyrtest::eventually([&] { return finished.count > 0; }, 10000));
  watch->stopMonitoring();
  EXPECT_TRUE(log.contains("webui idle time (5) is bigger than 4 seconds, quiting"));
  EXPECT_TRUE(log.contains("webuiSessionSave: finished asynchronous save (0) done"));
  EXPECT_TRUE(acceptsConnections(port));
  const pid_t node = widgets.pid();
  widgets.stop();
  EXPECT_NE(::access(("/proc/" + std::to_string(node)).c_str(), F_OK), 0);
  EXPECT_TRUE(kyrtest::eventually([&] { return !acceptsConnections(port); }, 5000));
}

}  // namespace
