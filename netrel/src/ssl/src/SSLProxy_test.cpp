// TLS through a real HTTP proxy: the CONNECT tunnel carries the handshake and the data.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "ProxyResolver.h"
#include "ProxyTestSupport.h"
#include "SSLTransportProtocol.h"
#include "testing/TlsTestSupport.h"
#include "net/Options.h"
#include "testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;

TEST(SSLThroughProxy, HandshakeAndDataTravelThroughSquid) {
  // getenv's pointer may go stale once setenv runs, so the text is copied first; an unset variable
  // is kept as empty text.
  kyrtest::TempDir dir;
  chmod(dir.path().c_str(), 0777);  // squid drops root and writes its logs here
  const std::string savedConfigHome = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const uint16_t port = proxytest::freePort();
  auto squid = proxytest::startSquid(dir, port);
  if (!squid) GTEST_SKIP() << "squid is not installed";
  ASSERT_TRUE(squid->ready());
  proxytest::useProxies(dir, "127.0.0.1:" + std::to_string(port));

  const auto& pki = tlstest::Pki::get();
  // The -rev option sends each line back reversed, so "abc\n" must return as "cba\n". Port 0 lets
  // the system pick a free port, which acceptedPort() then reports.
  tlstest::Peer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.file("server.pem"), "-key",
                        pki.file("server.key"), "-rev", "-naccept", "1"});
  const int serverPort = server.acceptedPort();
  ASSERT_GT(serverPort, 0);

  net::OptionMap options;
  net::parseOptions(options, ("LoadCryptoCertStore=false;CAFile=" + pki.file("ca.pem")).c_str());
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  kyrtest::LogCapture log;
  SSL* ssl = nullptr;
  // No reactor takes part: connectClient returns a socket that still blocks, so one write followed
  // by one read is enough here.
  const socketio::socket_t s = ssl::SSLTransportProtocol::connectClient(
      net::URI::FromString("ssl://localhost:" + std::to_string(serverPort)), options, socketio::socket_options(), 10000ms,
      ssl, resolver.get());
  ASSERT_NE(ssl, nullptr);
  ASSERT_EQ(SSL_write(ssl, "abc\n", 4), 4);
  char buf[16] = {};
  const int n = SSL_read(ssl, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "cba\n");
  // SSL_set_fd leaves the descriptor with its caller, so freeing the TLS object does not close the
  // socket.
  SSL_free(ssl);
  socketio::closeFd(socketio::toFd(s));
  // A direct connection would return the same bytes, so it is the log that proves the route
  // through the proxy.
  EXPECT_TRUE(log.contains("got response: HTTP/1.1 200"));
  EXPECT_FALSE(log.contains("Connecting directly"));
  setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1);
}

}  // namespace
