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
#include "testing/LogCapture.h"

namespace {

using namespace socketio;

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepting(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A proxy program run in the foreground for one test, ended with SIGTERM (then SIGKILL).
class ProxyProcess {
public:
  ProxyProcess(const std::vector<std::string>& argv, uint16_t port) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepting(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = accepting(port);
  }
  ~ProxyProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Echoes what it receives on every connection, until destroyed.
class EchoServer {
public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 200) == 0) {
          if (stop_) return;
          continue;
        }
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        pollfd q{c, POLLIN, 0};
        while (poll(&q, 1, 5000) > 0) {
          const ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string echoThrough(socket_t s) {
  const int fd = toFd(s);
  send(fd, "ping", 4, MSG_NOSIGNAL);
  char buf[16];
  pollfd p{fd, POLLIN, 0};
  std::string got;
  while (got.size() < 4 && poll(&p, 1, 5000) > 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  closeFd(fd);
  return got;
}

class RealProxy : public ::testing::Test {
protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0777);  // the proxies drop root and write their logs here
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  void useProxies(const std::string& list) {
    std::filesystem::create_directories(dir.path() + "/kyr");
    std::ofstream(dir.path() + "/kyr/internet-settings.json") << R"({"Proxy": ")" << list << R"("})";
  }
  std::unique_ptr<ProxyProcess> startSquid(uint16_t port) {
    if (access("/usr/sbin/squid", X_OK) != 0) return nullptr;
    const std::string conf = dir.file("squid.conf");
    std::ofstream(conf) << "http_port 127.0.0.1:" << port << "\n"
                        << "pid_filename " << dir.file("squid.pid") << "\n"
                        << "cache_log " << dir.file("cache.log") << "\n"
                        << "access_log stdio:" << dir.file("access.log") << "\n"
                        << "coredump_dir " << dir.path() << "\n"
                        << "cache deny all\nshutdown_lifetime 0 seconds\n"
                        << "acl here src 127.0.0.1/32\nhttp_access allow here\nhttp_access deny all\n";
    return std::make_unique<ProxyProcess>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", conf}, port);
  }
  kyrtest::TempDir dir;
  EchoServer echo;
};

TEST_F(RealProxy, SquidCarriesTheTunnelAfterADeadProxy) {
  const uint16_t port = freePort();
  auto squid = startSquid(port);
  if (!squid) GTEST_SKIP() << "squid is not installed";
  ASSERT_TRUE(squid->ready());
  const uint16_t dead = freePort();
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
  EXPECT_FALSE(log.contains("Connecting directly"));
  squid.reset();  // flushes the access log
  std::ifstream access(dir.file("access.log"));
  const std::string accessLog((std::istreambuf_iterator<char>(access)), std::istreambuf_iterator<char>());
  EXPECT_NE(accessLog.find("CONNECT 127.0.0.1:" + std::to_string(echo.port())), std::string::npos) << accessLog;
}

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
  std::ofstream(conf) << "User nobody\nGroup nogroup\nPort " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                      << "LogFile \"" << dir.file("tinyproxy.log") << "\"\nMaxClients 5\n"
                      << "BasicAuth user secret\n";
  ProxyProcess tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", conf}, port);
  ASSERT_TRUE(tinyproxy.ready());
  useProxies("127.0.0.1:" + std::to_string(port));
  kyrtest::LogCapture log;
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  const socket_t s = SocketConnectAttemptProxy(net::URI::FromString("tcp://127.0.0.1:" + std::to_string(echo.port())),
                                               resolver.get(), socket_options());
  EXPECT_EQ(echoThrough(s), "ping");
  const auto warns = log.events("netrel.socketio.StandardProxyAuthenticator", "WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message.rfind("no supported authenticate methods where found for Proxy-Authenticate header 'Basic", 0), 0u);
  EXPECT_TRUE(log.contains("SocketConnectAttemptProxy: InternalException caught: ProxySocketConnect: unable to initialize connection to proxy"));
  EXPECT_TRUE(log.contains("Connecting directly"));
}

}  // namespace
