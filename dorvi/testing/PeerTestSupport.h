#pragma once

// Test support for the encodings' python3 peers: the socket as a channel presents it, and the peer process.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "net/IChannel.h"
#include "testing/LogCapture.h"

extern char** environ;

namespace dorvitest {

// The socket as a non-blocking channel presents it: 0 or -1 when nothing moves now.
class SocketStreams : public net::IReadDataStream, public net::IWriteDataStream {
public:
  explicit SocketStreams(int fd) : fd_(fd) {}
  int recv(int size, void* buffer) override {
    const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n == 0) ended = true;
    return static_cast<int>(n);
  }
  int send(int size, const void* data) override {
    const ssize_t n = ::send(fd_, data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<int>(n);
  }
  bool wait(short events, int ms) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  bool ended = false;

private:
  int fd_;
};

// A python3 script on the other end of a socket pair (the socket as its descriptor 3); killed if it has
// not ended when the test does.
class PythonPeer {
public:
  // `script` relative to the source tree; `argument` its one argument.
  PythonPeer(int fd, const std::string& script, const char* argument) {
    const std::string path = kyrtest::sourceDir() + "/" + script;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    const char* argv[] = {"/usr/bin/python3", path.c_str(), argument, nullptr};
    spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PythonPeer() {
    if (spawned_ && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool spawned() const { return spawned_; }
  // The exit status, or -1 when the peer did not end within the time.
  int exitCode(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

private:
  pid_t pid_ = 0;
  bool spawned_ = false;
  bool reaped_ = false;
};

}  // namespace dorvitest
