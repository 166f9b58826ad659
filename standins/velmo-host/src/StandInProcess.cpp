/*
 * Runs a server program as a child process and talks to it in lines of text over two pipes, one
 * into its input and one from its output. The constructor starts the program and reads its first
 * lines until it knows the reported addresses. After that control() writes one JSON line and takes
 * the next output line as its answer, and journal() is one such command. Reading goes through
 * readLine(), which keeps surplus bytes in buffer_ for the next call. stop() ends the child and
 * closes both pipes, after which control() throws.
 */
#include "StandInProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/ChildProcess.h"

namespace velmohost {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kAnswerLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);
// Bounds what may pile up without a newline, 16,777,216 bytes, so endless output cannot fill
// memory.
constexpr size_t kLongestLine = 16 << 20;

}  // namespace

StandInProcess::StandInProcess(const std::string& program, const std::string& seed, const std::string& listen,
                               const std::vector<std::string>& more) {
  // A server that has died must fail the next control command, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  Platform::ProcessStart start;
  start.program = program;
  start.arguments = {program, "--listen", listen, "--seed", seed, "--control"};
  start.arguments.insert(start.arguments.end(), more.begin(), more.end());
  start.input = in[0];
  start.output = out[1];
  bool started = true;
  try {
    pid_ = Platform::startProcess(start);
  } catch (const std::system_error&) {
    started = false;
  }
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  // A constructor that throws gets no destructor call, so the failure paths from here on call
  // stop() themselves to release the pipes and the child.
  if (!started) {
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start " + program);
  }
  const std::string prefix = "LISTENING ";
  for (;;) {
    // Other output before the announcement is skipped, but a blank line ends the wait just as a
    // timeout does.
    const std::string line = readLine(kStartLimit);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the stand-in server did not report where it listens");
    }
    if (line.compare(0, prefix.size(), prefix) == 0) {
      uri_ = line.substr(prefix.size());
      break;
    }
  }
  // Its line follows at once; left unread, it would be taken for the answer to the first control command.
  if (std::find(more.begin(), more.end(), "--auth-listen") != more.end()) {
    const std::string authPrefix = "AUTH_LISTENING ";
    const std::string line = readLine(kStartLimit);
    if (line.compare(0, authPrefix.size(), authPrefix) != 0) {
      stop();
      throw std::runtime_error("the stand-in server did not report where its authentication server listens");
    }
    authUri_ = line.substr(authPrefix.size());
  }
}

StandInProcess::~StandInProcess() { stop(); }

void StandInProcess::stop() {
  if (toChild_ >= 0) ::close(toChild_);
  toChild_ = -1;
  if (pid_ > 0) {
    try {
      Platform::stopProcess(pid_, kStopLimit);
    } catch (const std::system_error&) {
    }
    // Cleared even when stopping failed, so a second call does not signal an id that may by then
    // belong to another process.
    pid_ = -1;
  }
  // Closed after the child has been stopped, so its last writes do not meet a broken pipe.
  if (fromChild_ >= 0) ::close(fromChild_);
  fromChild_ = -1;
}

// An empty result stands for a blank line, the time limit, end of output, a read error or an
// overlong line; callers treat them alike.
std::string StandInProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || fromChild_ < 0 || buffer_.size() > kLongestLine) return std::string();
    pollfd p{fromChild_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, where the fixed deadline decides
    // whether any time is left.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) return std::string();
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json StandInProcess::control(const nlohmann::json& command) {
  if (toChild_ < 0) throw std::runtime_error("the stand-in server has stopped");
  // dump() without indentation escapes newlines inside strings, so the one added here is the only
  // one and ends the command.
  const std::string line = command.dump() + "\n";
  if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot send a control command");
  const std::string answer = readLine(kAnswerLimit);
  if (answer.empty()) throw std::runtime_error("no answer to a control command");
  return nlohmann::json::parse(answer);
}

std::vector<nlohmann::json> StandInProcess::journal() {
  const nlohmann::json answer = control({{"journal", true}});
  std::vector<nlohmann::json> entries;
  for (const auto& e : answer.value("entries", nlohmann::json::array())) entries.push_back(e);
  return entries;
}

}  // namespace velmohost
