/*
 * Runs a real proxy program on loopback for the length of a test. A port from freePort goes to
 * startSquid, which writes the configuration and hands the command line to ProxyProcess; that
 * constructor does not throw when the program stays silent, so callers must check ready().
 * EchoServer can stand as the far end, and echoThrough checks a connected socket with one round
 * trip. Processes and threads end in destructors, so scope decides how long they live.
 */
#pragma once

// Test support for the proxy tests: free ports, proxy programs run for one test, an echo server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SocketHandle.h"
#include "testing/LogCapture.h"

namespace proxytest {

using socketio::socket_t;
using socketio::toFd;
using socketio::closeFd;

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Closing frees
// the number for the proxy to bind, so nothing reserves it meanwhile.
inline uint16_t freePort() {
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

inline bool accepting(uint16_t port) {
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
  // Blocks until the port accepts or 20 seconds pass. argv[0] must be a path, since execv does not
  // search PATH.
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
      // _exit skips the exit handlers and stdio buffers copied from the parent. The parent learns
      // of a failed exec only through ready() being false.
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepting(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = accepting(port);
  }
  ~ProxyProcess() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 100 tries 50 ms apart give about 5 seconds to end before SIGKILL.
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
    // Started last, once the descriptor is listening. Connections are served one at a time; others
    // wait in the backlog.
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The 200 ms time-out lets an idle thread notice stop_.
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
    // Joined before the close, so the thread never polls a closed descriptor.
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

// Takes over the socket and closes it. Returns "ping" on success, less on an end or 5 silent
// seconds; it loops because TCP may split the reply, say "pi" then "ng".
inline std::string echoThrough(socket_t s) {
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

// squid on 127.0.0.1:port with its files in `dir` (which must be writable by squid's own user); null when
// squid is not installed.
inline std::unique_ptr<ProxyProcess> startSquid(const kyrtest::TempDir& dir, uint16_t port) {
  if (access("/usr/sbin/squid", X_OK) != 0) return nullptr;
  const std::string conf = dir.file("squid.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before squid
  // starts.
  std::ofstream(conf) << "http_port 127.0.0.1:" << port << "\n"
                      << "pid_filename " << dir.file("squid.pid") << "\n"
                      << "cache_log " << dir.file("cache.log") << "\n"
                      << "access_log stdio:" << dir.file("access.log") << "\n"
                      << "coredump_dir " << dir.path() << "\n"
                      << "cache deny all\nshutdown_lifetime 0 seconds\n"
                      << "acl here src 127.0.0.1/32\nhttp_access allow here\nhttp_access deny all\n";
  // -N keeps squid from detaching, so the forked pid is the one to signal and reap.
  return std::make_unique<ProxyProcess>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", conf}, port);
}

// Points the user's proxy settings at `list` (the Windows list form).
inline void useProxies(const kyrtest::TempDir& dir, const std::string& list) {
  std::filesystem::create_directories(dir.path() + "/kyr");
  // The list enters the JSON unescaped, so it must hold no quotes or backslashes. A second call
  // replaces the first.
  std::ofstream(dir.path() + "/kyr/internet-settings.json") << R"({"Proxy": ")" << list << R"("})";
}

}  // namespace proxytest
