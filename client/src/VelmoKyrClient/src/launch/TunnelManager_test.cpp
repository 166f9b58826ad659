#include "launch/TunnelManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "ClientTestSupport.h"
#include "LaunchTestSupport.h"
#include "testing/TcpEcho.h"
#include "testing/TlsTestSupport.h"

namespace {

using namespace clienttest;
using velmokyr::client::TunnelManager;

// The client library's own copy of the network module is in the process.
bool clientModuleLoaded() {
  const std::string path = kyrtest::binaryDir() + "/netrel2.dll";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A port nothing listens on just now.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int tunnelStart(const std::wstring& context) {
  return host().exported<int(const wchar_t*)>("KYR_Tunnel_Start")(context.c_str());
}
int tunnelStartGeneral(const std::wstring& uri, const std::wstring& options) {
  return host().exported<int(const wchar_t*, const wchar_t*)>("KYR_Tunnel_StartGeneral")(uri.c_str(),
                                                                                          options.c_str());
}
void tunnelStop(int port) { host().exported<void(int)>("KYR_Tunnel_Stop")(port); }
void tunnelStopAll() { host().exported<void()>("KYR_Tunnel_StopAll")(); }
void tunnelTestSetup(const std::wstring& ticket, const std::wstring& backend) {
  host().exported<void(const wchar_t*, const wchar_t*)>("KYR_Tunnel_TestSetup")(ticket.c_str(), backend.c_str());
}

TEST(TunnelUri, IsTheProxyPathOfAWebSocketBackEnd) {
  EXPECT_EQ(TunnelManager::getTunnelURI("webui/app", "T%2B", "ws://h:1"), "ws://h:1/ws-proxy/webui/app?ticket=T%2B");
  EXPECT_EQ(TunnelManager::getTunnelURI("a b", "t", "wss://h"), "wss://h/ws-proxy/a b?ticket=t");
  for (const char* backend : {"tcp://h:1", "ssl://h:1", "ws", ""}) {
    try {
      TunnelManager::getTunnelURI("c", "t", backend);
      ADD_FAILURE() << backend;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("unable to construct a valid websocket uri from given "
                                                        "backend uri '") +
                                                backend + "'; typically this happens",
                                            0),
                0u);
    }
  }
}

TEST(TunnelUri, BackEndIsTheServerUriBeforeTheProxyPath) {
  kyrtest::LogCapture log;
  EXPECT_EQ(TunnelManager::backendOf("ws://127.0.0.1:5/ws-proxy/backend/"), "ws://127.0.0.1:5");
  EXPECT_EQ(log.count("", "WARN"), 0u);
  EXPECT_EQ(TunnelManager::backendOf("ws://127.0.0.1:5/dorvi"), "ws://127.0.0.1:5/dorvi");
  EXPECT_TRUE(log.contains("Unable to find '/ws-proxy' in backend-uri 'ws://127.0.0.1:5/dorvi'"));
}

TEST(TunnelUri, LocalPortIsReadFromTheListenerUri) {
  const struct {
    const char* uri;
    const char* failure;  // empty: port 8080 or 65535 expected
    int port;
  } cases[] = {
      {"tcp://localhost:8080", "", 8080},
      {"tcp://127.0.0.1:65535", "", 65535},
      {"tcp:/", "scheme 'tcp://' not found in the uri 'tcp:/'", 0},
      {"ssl://localhost:1", "scheme 'tcp://' not found in the uri 'ssl://localhost:1'", 0},
      {"tcp://localhost", "host/port-separator ':' not found in 'localhost'", 0},
      {"tcp://h:65536", "Invalid port number in 'h:65536'", 0},
      {"tcp://h:-1", "Invalid port number in 'h:-1'", 0},
      {"tcp://h:80x", "Invalid port number in 'h:80x'", 0},
      {"tcp://h:", "Invalid port number in 'h:'", 0},
      {"tcp://h:99999999999999999999", "Invalid port number in 'h:99999999999999999999'", 0},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(TunnelManager::parseHostAndPort(c.uri).second, c.port) << c.uri;
      EXPECT_STREQ(c.failure, "") << c.uri;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), std::string(c.failure)) << c.uri;
    }
  }
}

// One stand-in reached through its WebSocket path, with tunnels to an echo server: "echo/app" open to every
// signed-in user, "admins/only" to a group alice is not in.
class TunnelTest : public ClientTest {
protected:
  static void SetUpTestSuite() {
    echo_ = new kyrtest::TcpEcho();
    files_ = new kyrtest::TempDir();
    nlohmann::json seed;
    std::ifstream(seedFile()) >> seed;
    const std::string address = "127.0.0.1:" + std::to_string(echo_->port());
    seed["tunnels"] = {{{"id", 1}, {"context", "echo/app"}, {"socketAddress", address}},
                       {{"id", 2}, {"context", "admins/only"}, {"socketAddress", address}, {"userGroups", "77"}}};
    std::ofstream(files_->file("seed.json")) << seed.dump();
    shared_ = new velmohost::StandInProcess(KYR_STANDIN_PROGRAM, files_->file("seed.json"),
                                            "ws://127.0.0.1:0/ws-proxy/backend/");
  }
  static void TearDownTestSuite() {
    delete shared_;
    delete files_;
    delete echo_;
  }
  void SetUp() override {
    freshModel();
    environment = host().defineString("environment", "ROOT");
    userName = host().defineString("userName", "alice");
    description = host().defineString("description", "");
  }
  void TearDown() override {
    tunnelStopAll();
    tunnelTestSetup(L"", L"");
    host().call("KYR_Finalize", {});
  }
  int signIn() { return initialize("correct horse", shared_->uri()); }

  static kyrtest::TcpEcho* echo_;
  static kyrtest::TempDir* files_;
  static velmohost::StandInProcess* shared_;
};

kyrtest::TcpEcho* TunnelTest::echo_ = nullptr;
kyrtest::TempDir* TunnelTest::files_ = nullptr;
velmohost::StandInProcess* TunnelTest::shared_ = nullptr;

// Bytes of a local client reach the echo server behind the WebSocket path and come back, over a listener on
// a port the system chose; a second tunnel to the same context, on a port asked for, is a listener of its
// own. Nothing the ticket travels in shows in a log entry.
TEST_F(TunnelTest, KyrTunnelRelaysThroughTheWebSocketPath) {
  ASSERT_EQ(1, signIn());
  kyrtest::LogCapture log;
  const int port = tunnelStart(L"echo/app");
  ASSERT_GT(port, 0) << (launchtest::raisedErrors().empty() ? "" : launchtest::raisedErrors().back().text);
  const int wanted = freePort();
  const int second =
      host().exported<int(int, const wchar_t*)>("KYR_Tunnel_StartWithLocalPort")(wanted, L"echo/app");
  EXPECT_EQ(second, wanted);
  std::string large(300000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  {
    kyrtest::TcpClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.roundTrip("hello through the tunnel"), "hello through the tunnel");
    EXPECT_EQ(client.roundTrip(large), large);
    kyrtest::TcpClient other(second);
    EXPECT_EQ(other.roundTrip("second"), "second");
  }
  EXPECT_TRUE(clientModuleLoaded());
  EXPECT_TRUE(log.contains("startKYRTunnel( contextPath='echo/app' ) => tunnel available at localhost port=" +
                           std::to_string(port)));
  // The network module names the tunnel's path with the ticket masked; nothing shows more of it.
  for (const auto& e : log.events()) {
    const size_t at = e.message.find("ticket=");
    if (at != std::string::npos) {
      EXPECT_EQ(e.message.compare(at, 11, "ticket=****"), 0) << e.message;
    }
  }
  EXPECT_TRUE(launchtest::raisedErrors().empty());
  int opened = 0;
  for (const auto& e : shared_->journal())
    if (e.value("service", "") == "WebSocketTunnel" && e.value("outcome", "") == "ok") ++opened;
  EXPECT_EQ(opened, 2);

  // The library's end stops every tunnel, relayed connections included.
  kyrtest::TcpClient open(port);
  ASSERT_EQ(open.roundTrip("before the end"), "before the end");
  host().call("KYR_Finalize", {});
  EXPECT_TRUE(open.endedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(kyrtest::TcpClient(port).connected());
}

// With a ticket of the test's own set as the override, the tunnel carries exactly that text, and neither
// it nor the ticket's hash is in any log entry.
TEST_F(TunnelTest, TicketOverrideIsCarriedAndNeverLogged) {
  ASSERT_EQ(1, signIn());
  Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore();
  {
    Common::SmartPtr<velmokyr::client::DLLInstanceData> own(new velmokyr::client::DLLInstanceData());
    connectAsAlice(*own, core.get(), shared_->uri());
    const velmokyr::client::DLLInstanceData::Ticket ticket = own->getTicket(false);
    std::vector<unsigned char> bytes;
    core->storeRecord(&ticket, bytes, "json");
    std::string base64;
    KYRCommon::base64Encode(bytes.data(), bytes.size(), base64);
    const std::string text = KYRCommon::urlEncode(base64);

    kyrtest::LogCapture log;
    tunnelTestSetup(KYRCommon::utf8StringToWide(text), L"");
    const int port = tunnelStart(L"echo/app");
    ASSERT_GT(port, 0);
    kyrtest::TcpClient client(port);
    EXPECT_EQ(client.roundTrip("with the override"), "with the override");
    for (const auto& e : log.events()) {
      EXPECT_EQ(e.message.find(text.substr(0, 24)), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find(KYRCommon::wideStringToUtf8(ticket.ticketHash)), std::string::npos) << e.message;
    }
    // A ticket the front door refuses: the listener opens, the relayed connection is ended.
    tunnelTestSetup(L"bm90LWEtdGlja2V0", L"");
    const int refused = tunnelStart(L"echo/app");
    ASSERT_GT(refused, 0);
    kyrtest::TcpClient rejected(refused);
    rejected.send("x");
    EXPECT_TRUE(rejected.endedWithin(std::chrono::seconds(10)));
  }
  core->shutdown(true);
}

// A refused start returns -1 and raises "<context> : <reason>" under "kyr::tunnel"; the last error stays as
// it was. A back end that is no WebSocket URI fails before the network module is loaded, and a test back end
// never receives the signed-in user's ticket.
TEST_F(TunnelTest, RefusedStartsRaiseInTheModel) {
  const bool loadedBefore = clientModuleLoaded();
  EXPECT_EQ(-1, tunnelStart(L"echo/app"));  // not initialised
  ASSERT_EQ(1, signIn());
  tunnelTestSetup(L"dGVzdA%3D%3D", L"tcp://127.0.0.1:1");
  EXPECT_EQ(-1, tunnelStart(L"echo/app"));
  EXPECT_EQ(loadedBefore, clientModuleLoaded());
  tunnelTestSetup(L"", L"ws://127.0.0.1:1");
  EXPECT_EQ(-1, tunnelStart(L"echo/app"));
  tunnelTestSetup(L"", L"");
  EXPECT_EQ(-1, tunnelStart(L"admins/only"));
  EXPECT_EQ(-1, tunnelStart(L"nowhere"));
  const std::wstring echoUri = L"tcp://127.0.0.1:" + std::to_wstring(echo_->port());
  const int open = tunnelStartGeneral(echoUri, L"");
  ASSERT_GT(open, 0);
  EXPECT_EQ(-1, host().exported<int(int, const wchar_t*, const wchar_t*)>("KYR_Tunnel_StartGeneralWithLocalPort")(
                    open, echoUri.c_str(), L""));

  const auto raised = launchtest::raisedErrors();
  ASSERT_EQ(raised.size(), 6u);
  EXPECT_EQ(raised[0].text.rfind("kyr::tunnel::TunnelStart : KYR not initialized", 0), 0u) << raised[0].text;
  EXPECT_EQ(raised[1].text.rfind("kyr::tunnel::TunnelStart : unable to construct a valid websocket uri from given "
                                 "backend uri 'tcp://127.0.0.1:1'",
                                 0),
            0u);
  EXPECT_EQ(raised[2].text, "kyr::tunnel::TunnelStart : a test back end is used only together with a test ticket");
  EXPECT_EQ(raised[3].text, "kyr::tunnel::TunnelStart : the tunnel is not open to this user");
  EXPECT_EQ(raised[4].text, "kyr::tunnel::TunnelStart : no tunnel for this context path");
  EXPECT_EQ(raised[5].text.rfind("kyr::tunnel::KYR_Tunnel_StartGeneral : ", 0), 0u) << raised[5].text;
  for (const auto& e : raised) EXPECT_EQ(e.category, "kyr::tunnel");
  EXPECT_EQ(lastError().first, 0);
}

// A general tunnel to the echo server over tcp, and one to openssl s_server over ssl that trusts the
// server's CA through the option text; without that CA the relayed connection is ended. The untrusted
// connection goes first: s_server serves one connection at a time, and a relayed TLS connection whose client
// has ended its sending side stays open for the remote's answer until the tunnel's idle bound.
TEST_F(TunnelTest, GeneralTunnelsReachTcpAndSslPeers) {
  const int plain = tunnelStartGeneral(L"tcp://127.0.0.1:" + std::to_wstring(echo_->port()), L"");
  ASSERT_GT(plain, 0);
  kyrtest::TcpClient client(plain);
  EXPECT_EQ(client.roundTrip("plain"), "plain");

  const tlstest::Pki& pki = tlstest::Pki::get();
  tlstest::Peer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.file("server.pem"), "-key",
                        pki.file("server.key"), "-rev"});
  const int sslPort = server.acceptedPort();
  ASSERT_GT(sslPort, 0) << server.output();
  const std::wstring destination = L"ssl://localhost:" + std::to_wstring(sslPort);
  const int untrusted = tunnelStartGeneral(destination, L"");
  ASSERT_GT(untrusted, 0);
  {
    kyrtest::TcpClient refused(untrusted);
    refused.send("hello\n");
    EXPECT_TRUE(refused.endedWithin(std::chrono::seconds(10)));
  }
  const int secured = tunnelStartGeneral(destination, KYRCommon::utf8StringToWide("CAFile=" + pki.file("ca.pem") + ";"));
  ASSERT_GT(secured, 0);
  {
    kyrtest::TcpClient tls(secured);
    EXPECT_EQ(tls.roundTrip("hello\n"), "olleh\n");
  }
  EXPECT_TRUE(launchtest::raisedErrors().empty());
}

// Stop closes one listener and leaves its relayed connection open; an unknown port changes nothing.
// StopAll ends relayed connections too and releases the network, and the next start works again on the
// module that stayed loaded.
TEST_F(TunnelTest, StopAndStopAll) {
  const std::wstring destination = L"tcp://127.0.0.1:" + std::to_wstring(echo_->port());
  const int first = tunnelStartGeneral(destination, L"");
  const int second = tunnelStartGeneral(destination, L"");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  kyrtest::TcpClient kept(first);
  ASSERT_EQ(kept.roundTrip("one"), "one");
  tunnelStop(first);
  tunnelStop(first);
  tunnelStop(1);
  EXPECT_EQ(kept.roundTrip("still relayed"), "still relayed");
  EXPECT_FALSE(kyrtest::TcpClient(first).connected());

  kyrtest::TcpClient other(second);
  ASSERT_EQ(other.roundTrip("two"), "two");
  tunnelStopAll();
  EXPECT_TRUE(kept.endedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(other.endedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(kyrtest::TcpClient(second).connected());
  EXPECT_TRUE(clientModuleLoaded());

  tunnelStopAll();
  const int again = tunnelStartGeneral(destination, L"");
  ASSERT_GT(again, 0);
  kyrtest::TcpClient later(again);
  EXPECT_EQ(later.roundTrip("after restart"), "after restart");
  EXPECT_TRUE(launchtest::raisedErrors().empty());
}

// How many tests of this process ended before the current one.
int testsRunBefore() {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  return unit->successful_test_count() + unit->failed_test_count() + unit->skipped_test_count();
}

// A suite of its own, so that CTest runs it first in a process of its own, where nothing but the library
// can have loaded the module.
class TunnelModuleTest : public TunnelTest {};

// The module is loaded by the first start that needs the network, not before: neither a start without an
// instance nor one whose back end is no WebSocket URI loads it.
TEST_F(TunnelModuleTest, ModuleIsLoadedByTheFirstStartThatNeedsIt) {
  if (clientModuleLoaded()) {
    ASSERT_GT(testsRunBefore(), 0) << "the module was loaded before any tunnel was started";
    GTEST_SKIP() << "an earlier test of this process loaded the module";
  }
  EXPECT_EQ(-1, tunnelStart(L"echo/app"));
  EXPECT_FALSE(clientModuleLoaded());
  ASSERT_EQ(1, signIn());
  EXPECT_FALSE(clientModuleLoaded());
  for (const wchar_t* backend : {L"tcp://127.0.0.1:1", L"ssl://127.0.0.1:1"}) {
    tunnelTestSetup(L"dGVzdA%3D%3D", backend);
    EXPECT_EQ(-1, tunnelStart(L"echo/app"));
    EXPECT_FALSE(clientModuleLoaded());
  }
  tunnelTestSetup(L"", L"");
  EXPECT_EQ(-1, tunnelStart(L"admins/only"));
  EXPECT_TRUE(clientModuleLoaded());
  const auto raised = launchtest::raisedErrors();
  ASSERT_EQ(raised.size(), 4u);
  EXPECT_EQ(raised[0].text.rfind("kyr::tunnel::TunnelStart : KYR not initialized", 0), 0u) << raised[0].text;
  EXPECT_EQ(raised[1].text.rfind("kyr::tunnel::TunnelStart : unable to construct a valid websocket uri", 0), 0u)
      << raised[1].text;
  EXPECT_EQ(raised[2].text.rfind("kyr::tunnel::TunnelStart : unable to construct a valid websocket uri", 0), 0u)
      << raised[2].text;
  EXPECT_EQ(raised[3].text, "kyr::tunnel::TunnelStart : the tunnel is not open to this user");
}

}  // namespace
