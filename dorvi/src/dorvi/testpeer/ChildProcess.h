#pragma once

// A child process spoken to through its standard input and output: the peer program and python3 helpers
// of the two-process tests, and the server processes of the benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dorvipeer {

// A child process with its standard input and output on pipes (standard error stays the test's). The
// destructor ends it with SIGKILL unless it was reaped, and reaps it; every read has a deadline.
// Thread: one thread at a time.
class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      closeInput();
      close(fromChild_);
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~ChildProcess() {
    closeInput();
    if (fromChild_ >= 0) close(fromChild_);
    kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The rest of the next output line that starts with `prefix` (earlier lines are skipped); empty at the
  // deadline or at the end of the output.
  std::string line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::string rest;
    next(prefix, limit, rest);
    return rest;
  }
  // Whether an output line that starts with `prefix` came within `limit` (earlier lines are skipped).
  bool sawLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::string rest;
    return next(prefix, limit, rest);
  }
  // Every line read so far, for failure messages.
  const std::string& seen() const { return seen_; }

  void closeInput() {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
  }
  // Ends the child with SIGKILL at once and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Closes the child's input and waits for its end: its exit code, or -1 when it had not ended within
  // `limit` (it is killed then) or ended by a signal.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    closeInput();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return -1;
  }

  // The child's process id; -1 once it has ended.
  pid_t pid() const { return pid_; }

private:
  bool next(const std::string& prefix, std::chrono::milliseconds limit, std::string& rest) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        const std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_ += text + "\n";
        if (text.compare(0, prefix.size(), prefix) == 0) {
          rest = text.substr(prefix.size());
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  std::string seen_;
};

}  // namespace dorvipeer
