// The CONNECT exchange against real proxies on 127.0.0.1: squid, and tinyproxy asking for Basic.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "ProxySocketConnect.h"
#include "ProxyTestSupport.h"
#include "testing/LogCapture.h"

namespace {

using namespace socketio;
using namespace proxytest;

// Each test gets its own directory, used as the configuration home and for the proxies' logs, and
// an echo server that plays the tunnel's target, so an echoed ping proves that the returned socket
// reaches it.
class RealProxy : public ::testing::Test {
protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0777);  // the proxies drop root and write their logs here
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  // The environment belongs to the whole process: left as it is, later tests in this binary would
  // inherit this test's directory.
  void TearDown() override { setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1); }
  // Read while the fixture is constructed, before SetUp replaces the variable. getenv returns null
  // for an unset variable, which a std::string must not be built from, hence the fallback.
  const std::string savedConfigHome = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  void useProxies(const std::string& list) { proxytest::useProxies(dir, list); }
  std::unique_ptr<ProxyProcess> startSquid(uint16_t port) { return proxytest::startSquid(dir, port); }
  kyrtest::TempDir dir;
  EchoServer echo;
};

TEST_F(RealProxy, SquidCarriesTheTunnelAfterADeadProxy) {
  const uint16_t port = freePort();
  auto squid = startSquid(port);
  if (!squid) GTEST_SKIP() << "squid is not installed";
  ASSERT_TRUE(squid->ready());
  const uint16_t dead = freePort();
  // The dead proxy stands first, so squid is reached only if the failed connection makes the
  // connector move on to the next entry.
  useProxies("127.0.0.1:" + std::to_string(dead) + ";127.0.0.1:" + std::to_string(port));

  kyrtest::LogCapture log;
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  const net::URI target = net::URI::FromString("tcp://127.0.0.1:" + std::to_string(echo.port()));
  const socket_t s = SocketConnectAttemptProxy(target, resolver.get(), socket_options());
  EXPECT_EQ(echoThrough(s), "ping");
  EXPECT_TRUE(log.contains("Found 2 proxies available for connecting to 'tcp://127.0.0.1:" + std::to_string(echo.port()) + "'"));
  EXPECT_TRUE(log.contains("SocketConnectAttemptProxy: InternalException caught: while connecting to tcp://127.0.0.1:" +
                           std::to_string(dead)));
  EXPECT_TRUE(log.contains("got response: HTTP/1.1 200"));
  // The echo would also succeed after the direct fallback, so this check and squid's own access
  // log are what tie the ping to the tunnel.
  EXPECT_FALSE(log.contains("Connecting directly"));
  squid.reset();  // flushes the access log
  std::ifstream access(dir.file("access.log"));
  const std::string accessLog((std::istreambuf_iterator<char>(access)), std::istreambuf_iterator<char>());
  EXPECT_NE(accessLog.find("CONNECT 127.0.0.1:" + std::to_string(echo.port())), std::string::npos) << accessLog;
}

// The only proxy listed is a port without a listener, so the list runs out and the target is
// reached without a tunnel.
TEST_F(RealProxy, EveryProxyFailingConnectsDirectly) {
  useProxies("127.0.0.1:" + std::to_string(freePort()));
  kyrtest::LogCapture log;
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  const socket_t s = SocketConnectAttemptProxy(net::URI::FromString("tcp://127.0.0.1:" + std::to_string(echo.port())),
                                               resolver.get(), socket_options());
  EXPECT_EQ(echoThrough(s), "ping");
  EXPECT_TRUE(log.contains("Connecting directly"));
}

TEST_F(RealProxy, BasicOnlyProxyIsNotPassed) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  const uint16_t port = freePort();
  const std::string conf = dir.file("tinyproxy.conf");
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before tinyproxy is started on it.
  std::ofstream(conf) << "User nobody\nGroup nogroup\nPort " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                      << "LogFile \"" << dir.file("tinyproxy.log") << "\"\nMaxClients 5\n"
                      << "BasicAuth user secret\n";
  // -d keeps tinyproxy in the foreground, so the process started here stays the proxy itself.
  ProxyProcess tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, port);
  ASSERT_TRUE(tinyproxy.ready());
  useProxies("127.0.0.1:" + std::to_string(port));
  kyrtest::LogCapture log;
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  const socket_t s = SocketConnectAttemptProxy(net::URI::FromString("tcp://127.0.0.1:" + std::to_string(echo.port())),
                                               resolver.get(), socket_options());
  EXPECT_EQ(echoThrough(s), "ping");
  const auto warns = log.events("netrel.socketio.StandardProxyAuthenticator", "WARN");
  // An ASSERT and not an EXPECT, because the next line reads warns[0].
  ASSERT_EQ(warns.size(), 1u);
  // rfind from position 0 is a prefix test: what follows the method name, such as the realm, is
  // left open.
  EXPECT_EQ(warns[0].message.rfind("no supported authenticate methods where found for Proxy-Authenticate header 'Basic", 0), 0u);
  EXPECT_TRUE(log.contains("SocketConnectAttemptProxy: InternalException caught: ProxySocketConnect: unable to initialize connection to proxy"));
  EXPECT_TRUE(log.contains("Connecting directly"));
}

}  // namespace
