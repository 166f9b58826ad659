// The web-UI steps of the session object against the stand-in KYR server (a process of its own): the
// release gates, the free loopback port, and the widget server of older releases started with the ticket
// in its environment, never on its command line.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "HostedSessionFixture.h"
#include "KYRCommon/TextConversion.h"
#include "StandInProcess.h"
#include "session/VelmoKyrSession.h"
#include "testing/TempDir.h"
#include "velmo/VelmoSession.h"

namespace hostedtest {
namespace {

namespace fs = std::filesystem;

// Reads through stream iterators up to end of file, since files under /proc report a size of 0.
// The NUL bytes that separate the entries of cmdline and environ stay in the string, so a search
// has to match within one entry. A file that cannot be opened gives an empty string.
std::string procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::wstring wide(const std::string& text) { return KYRCommon::utf8StringToWide(text); }

struct WebUIWorld {
  explicit WebUIWorld(const std::string& release) {
    HostedSessionOptions options;
    options.velmoVersion = release;
    options.webUI = true;
    files = writeHostedSession(fs::path(dir.path()) / "world", options);
    // Port 0 leaves the choice of port to the system; prepared() takes the real address from
    // server->uri().
    server = std::make_unique<velmohost::StandInProcess>(standInProgram(), files.seed.string(), "tcp://127.0.0.1:0",
                                                         std::vector<std::string>{"--archives", files.archives.string()});
  }
  // A session object of the WebUI mode that has fetched its resources.
  std::unique_ptr<VelmoKyrSession> prepared() {
    StartupOptions options;
    options.endpoint = wide(server->uri());
    options.startupMode = StartupMode::WebUI;
    options.sessionId = wide(files.options.sessionId);
    options.projectName = wide(files.options.projectName);
    options.projectVersion = wide(files.options.projectVersion);
    options.ticket = wide(files.ticket);
    options.listenUri = L"tcp://:0";
    options.widgetServerFolder = files.widgetServerFolder.wstring();
    VelmoKyrSession::Settings settings(std::chrono::milliseconds(0));
    auto session = std::make_unique<VelmoKyrSession>(options, velmo.get(), settings);
    // The three calls run in this order, so each test starts from a session that is connected and
    // has its resources.
    session->connectToBackend();
    session->retrieveInfo();
    session->retrieveResources();
    return session;
  }
  // Declared first, so the folder exists before the constructor body writes into it and is removed
  // only after the server object is destroyed. Sessions get a plain pointer to velmo, so tests
  // declare them after the world and they end first.
  kyrtest::TempDir dir{"webui"};
  HostedSessionFiles files;
  std::unique_ptr<velmohost::StandInProcess> server;
  Common::SmartPtr<VelmoSession> velmo{new VelmoSession(L"S-1")};
};

TEST(WidgetServerStart, AnOlderReleaseGetsTheWidgetServerWithTheTicketOnlyInItsEnvironment) {
  WebUIWorld world("4.53.0.0");
  auto session = world.prepared();
  session->patchWebUIResources();
  session->startWidgetServer();
  EXPECT_EQ(session->cubeListenHost(), L"127.0.0.1");
  EXPECT_GT(std::stoi(session->cubeListenPort()), 0);
  EXPECT_EQ(session->webUIListenUri(), L"tcp://127.0.0.1");
  const pid_t node = session->widgetServer().pid();
  // Stops the test here without a process: with a pid of -1 procFile would return an empty string,
  // and the checks that the ticket is absent would pass on it.
  ASSERT_GT(node, 0);
  const std::string arguments = procFile(node, "cmdline");
  EXPECT_NE(arguments.find("--cs.engine.uri=127.0.0.1:" + KYRCommon::wideStringToUtf8(session->cubeListenPort())),
            std::string::npos);
  EXPECT_NE(arguments.find("--ws.host=*"), std::string::npos);
  EXPECT_EQ(arguments.find(world.files.ticket), std::string::npos);
  EXPECT_EQ(arguments.find("ws.kyr.token.data"), std::string::npos);
  EXPECT_NE(procFile(node, "environ").find("WS_KYR_TOKEN_DATA=" + world.files.ticket), std::string::npos);
  session->widgetServer().stop();
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for still counts as existing, so this also needs stop() to have reaped it.
  EXPECT_NE(::kill(node, 0), 0);
}

TEST(WidgetServerStart, ReleaseGates) {
  {
    WebUIWorld world("24.4.0.0");
    auto session = world.prepared();
    session->startWidgetServer();
    // No process was launched, and the listen URI is still the one prepared() passed in, yet a
    // cube port has been chosen.
    EXPECT_EQ(session->widgetServer().pid(), -1);
    EXPECT_EQ(session->webUIListenUri(), L"tcp://:0");
    EXPECT_GT(std::stoi(session->cubeListenPort()), 0);
  }
  {
    WebUIWorld world("4.35.0.1");
    auto session = world.prepared();
    try {
      session->startWidgetServer();
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing, so
      // the handler below does not swallow it.
      ADD_FAILURE() << "4.35.0.1 started";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "VELMO version 4.35.0.1 is not supported. Please upgrade to VELMO 4.36 or higher.");
    }
  }
}

}  // namespace
}  // namespace hostedtest
