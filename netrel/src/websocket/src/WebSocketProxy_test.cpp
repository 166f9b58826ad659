// The "ws" and "wss" transports through a real HTTP proxy (squid on 127.0.0.1): the CONNECT tunnel carries
// the TLS and WebSocket handshakes and the messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ProxyTestSupport.h"
#include "WebSocketSecureTransportProtocol.h"
#include "WebSocketTestSupport.h"
#include "WebSocketTransportProtocol.h"
#include "testing/LogCapture.h"

namespace {

// One run of the test: `scheme` goes into the URI and the test's name, `secure` selects the
// matching transport and peer mode.
struct Case {
  const char* scheme;
  bool secure;
};

// Found by GoogleTest through the argument's namespace; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.scheme; }

// Points XDG_CONFIG_HOME at a temporary directory for each test, so that proxy settings come from
// the test and not from the user's desktop, and puts the old value back afterwards.
class WebSocketThroughProxy : public testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0777);  // squid drops root and writes its logs here
    const char* home = std::getenv("XDG_CONFIG_HOME");
    // Kept apart from the saved text, so that a variable that was set but empty is restored as
    // empty instead of being removed.
    hadConfigHome = home != nullptr;
    if (home) savedConfigHome = home;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadConfigHome)
      setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  kyrtest::TempDir dir;
  bool hadConfigHome = false;
  std::string savedConfigHome;
};

// The generator names the runs by scheme, so they end in "/ws" and "/wss" instead of an index.
INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketThroughProxy, testing::Values(Case{"ws", false}, Case{"wss", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.scheme); });

// An echo alone would also succeed over a direct connection. The test therefore checks the route
// as well, in the client's log and in squid's own access log.
TEST_P(WebSocketThroughProxy, MessagesTravelThroughSquid) {
  const uint16_t port = proxytest::freePort();
  auto squid = proxytest::startSquid(dir, port);
  if (!squid) GTEST_SKIP() << "squid is not installed";
  ASSERT_TRUE(squid->ready());
  // Must come before openChannel, because the proxy is looked up while connecting.
  proxytest::useProxies(dir, "127.0.0.1:" + std::to_string(port));
  wstest::PythonPeer peer(GetParam().secure ? "server" : "");
  wstest::RunningReactor reactor;
  const socketio::socket_options options;
  // The casts give both branches of the conditional one common pointer type.
  Common::SmartPtr<net::ITransportProtocol> transport(
      GetParam().secure ? static_cast<net::ITransportProtocol*>(new websocket::WebSocketSecureTransportProtocol(options))
                        : static_cast<net::ITransportProtocol*>(new websocket::WebSocketTransportProtocol(options)));
  // No EnableProxy: proxy discovery is on by default. The address is checked against the certificate.
  const std::string target = "127.0.0.1:" + std::to_string(peer.libPort());
  const std::string uri = std::string(GetParam().scheme) + "://" + target + "/echo";
  const std::string trust = "LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");

  // Starts before the channel is opened, as the lines checked below are written while connecting.
  kyrtest::LogCapture log;
  Common::SmartPtr<wstest::RecordingHandler> handler(new wstest::RecordingHandler);
  Common::SmartPtr<net::IChannel> channel(transport->openChannel(reactor.get(), uri.c_str(), handler.get(), trust.c_str()));
  ASSERT_TRUE(wstest::sendAll(channel.get(), "through the tunnel"));
  // 18 is the length of "through the tunnel". The wait counts bytes because the handler reads
  // messages as one stream, which may arrive in pieces.
  ASSERT_TRUE(handler->waitForBytes(18));
  EXPECT_EQ(handler->data(), "through the tunnel");
  channel->close();
  EXPECT_TRUE(log.contains("got response: HTTP/1.1 200"));
  EXPECT_FALSE(log.contains("Connecting directly"));
  // connectWebSocketSocket logs this line when EnableProxy is off; its absence shows that the
  // default took the proxy branch.
  EXPECT_FALSE(log.contains("Connecting through proxy was disabled"));

  squid.reset();  // flushes the access log
  std::ifstream access(dir.file("access.log"));
  const std::string accessLog((std::istreambuf_iterator<char>(access)), std::istreambuf_iterator<char>());
  // The target includes the peer's port, which ties the entry to this tunnel.
  EXPECT_NE(accessLog.find("CONNECT " + target), std::string::npos) << accessLog;
}

}  // namespace
