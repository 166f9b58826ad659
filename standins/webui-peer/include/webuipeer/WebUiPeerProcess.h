#pragma once

// The stand-in web-UI peer as a child of a test: started with its arguments, told things one line at a time
// on its standard input, read line by line within a bound. Test-only.
//
// Needs KYR_WEBUI_PEER, the path of the peer program, defined by the test's build.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "testing/LineReader.h"

namespace kyrtest {

class WebUiPeer {
public:
  // Starts the peer and waits (10 s at most) for the core URI it serves on.
  explicit WebUiPeer(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe");
    }
    Platform::ProcessStart start;
    start.program = KYR_WEBUI_PEER;
    start.arguments = {start.program};
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    start.input = in[0];
    start.output = out[1];
    try {
      pid_ = Platform::startProcess(start);
    } catch (...) {
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    lines_.reset(new LineReader(fromPeer_));
    const std::string first = line(std::chrono::seconds(10));
    if (first.rfind("LISTENING ", 0) != 0) {
      end();
      throw std::runtime_error("the peer said '" + first + "'");
    }
    uri_ = first.substr(10);
  }
  ~WebUiPeer() { end(); }
  WebUiPeer(const WebUiPeer&) = delete;
  WebUiPeer& operator=(const WebUiPeer&) = delete;

  const std::string& uri() const { return uri_; }
  // The next line it prints, or "" when none comes within `limit`.
  std::string line(std::chrono::milliseconds limit) { return lines_->line(limit); }
  // The next line that starts with `prefix`, skipping others, or "" when none comes within `limit`.
  std::string lineStartingWith(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      std::string text = line(left);
      if (text.empty() || text.rfind(prefix, 0) == 0) return text;
    }
  }
  // Writes one command line to its standard input.
  void tell(const std::string& command) {
    const std::string text = command + "\n";
    if (::write(toPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("the peer does not listen");
  }

private:
  void end() {
    if (toPeer_ >= 0) ::close(toPeer_);  // the end of its input ends it
    toPeer_ = -1;
    if (pid_ > 0) Platform::waitOrKill(pid_, std::chrono::seconds(10));
    pid_ = -1;
    if (fromPeer_ >= 0) ::close(fromPeer_);
    fromPeer_ = -1;
  }

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::unique_ptr<LineReader> lines_;
  std::string uri_;
};

}  // namespace kyrtest
