// A "tcp" channel with EnableProxy=true through a real squid on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "ModuleImpl.h"
#include "ProxyTestSupport.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "testing/LogCapture.h"

namespace {

// Sends four bytes to a local echo server through squid, then checks both the echo and the logged
// CONNECT request. Collecting gathers what onRead receives while the test thread blocks in
// waitFor, and its mutex guards the text they share. The proxy settings must be in place before
// openChannel, which does the connecting.
class Collecting : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    char buf[256];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) {
      std::lock_guard<std::mutex> hold(m);
      got.append(buf, static_cast<size_t>(n));
      cv.notify_all();
    }
  }
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override {}
  // The size is tested under the lock, so bytes that came before the call count, and an echo split
  // into "pi" and "ng" keeps waiting until 4 are in. After 10 seconds it returns whatever has
  // arrived, so a lost echo fails the comparison instead of hanging the test.
  std::string waitFor(size_t n) {
    std::unique_lock<std::mutex> hold(m);
    cv.wait_for(hold, std::chrono::seconds(10), [&] { return got.size() >= n; });
    return got;
  }
  std::mutex m;
  std::condition_variable cv;
  std::string got;
};

TEST(TcpThroughProxy, ChannelReachesTheEchoServerThroughSquid) {
  kyrtest::TempDir dir;
  chmod(dir.path().c_str(), 0777);  // squid drops root and writes its logs here
  const std::string savedConfigHome = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const uint16_t port = proxytest::freePort();
  auto squid = proxytest::startSquid(dir, port);
  if (!squid) GTEST_SKIP() << "squid is not installed";
  ASSERT_TRUE(squid->ready());
  proxytest::useProxies(dir, "127.0.0.1:" + std::to_string(port));
  proxytest::EchoServer echo;

  Common::SmartPtr<net::IReactor> reactor(net::ModuleImpl::instance().createReactor(5000, 300000, 20));
  reactor->startProcessing();
  Common::SmartPtr<net::IChannelFactory> factory(net::ModuleImpl::instance().createChannelFactory(net::SocketOptions()));
  Common::SmartPtr<Collecting> handler(new Collecting);
  // Capturing starts before openChannel because the connect, and so its log lines, happen inside
  // that call.
  kyrtest::LogCapture log;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port());
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), target.c_str(), handler.get(), "EnableProxy=true"));
  ASSERT_EQ(channel->getWriteDataStream()->send(4, "ping"), 4);
  EXPECT_EQ(handler->waitFor(4), "ping");
  channel->close();
  reactor->stopProcessing();
  // The exact request the proxy was sent.
  EXPECT_TRUE(log.contains("Initiating/continuing proxy-connection using: CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(echo.port()) +
                           "\r\nProxy-Connection: Keep-Alive\r\nUser-Agent: netrel/2.2.1.44\r\n\r\n"));
  // The echo server would answer a direct connection too, so the log has to show that the proxy
  // was used.
  EXPECT_FALSE(log.contains("Connecting directly"));
  setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1);
}

}  // namespace
