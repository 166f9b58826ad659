/*
 * Finds a node executable, runs it with a launch script as a child process and copies what it
 * prints into the log. `start` builds the argument vector and the environment, opens one pipe per
 * output stream and leaves the spawning to a starter thread, which reports back through `mutex_`
 * and `changed_` and then stays parked. Two forwarding threads read the pipes, stdout logged as
 * INFO and stderr as ERROR. `stop` takes this down in a fixed order: kill and reap the child,
 * release the starter, join the forwarders, close the pipes.
 */
#include "widget/NodeJSService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/Descriptor.h"
#include "common/Mask.h"
#include "common/TextConversion.h"
#include "platform/ChildProcess.h"

extern char** environ;

namespace kyrsession {
namespace {

// Created on first use, so a call made while other static objects are still being set up finds a
// ready logger.
const log4cxx::LoggerPtr& nodeJSServiceLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.NodeJSService");
  return l;
}

// One log message holds at most this many bytes of the child's output; a longer line goes out in pieces.
constexpr size_t kMaxChunk = 4095;

// One execute bit is enough, whoever it belongs to: 0744 passes, 0644 does not.
bool executable(const std::filesystem::path& path) {
  using std::filesystem::perms;
  const perms p = std::filesystem::status(path).permissions();
  return (p & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

std::string text(const std::wstring& wide) { return Common::wideToUtf8(wide, Common::BadText::Replace); }

}  // namespace

std::filesystem::path findNodeExecutable(const std::wstring& folder) {
  std::vector<std::filesystem::path> candidates;
  if (!folder.empty()) candidates.emplace_back(folder);
  if (const char* path = ::getenv("PATH")) {
    const std::string list = path;
    size_t begin = 0;
    // For "/a::/b" the entries run from 0 to 2, from 3 to 3 (empty) and from 4 to 6; `begin` then
    // becomes 7, past the size of 6, and the loop ends. A trailing colon gives one more empty
    // entry, skipped the same way.
    while (begin <= list.size()) {
      size_t end = list.find(':', begin);
      if (end == std::string::npos) end = list.size();
      // An empty entry would mean the current folder, which is nothing this host chose to trust.
      if (end > begin) candidates.emplace_back(list.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  for (const auto& candidate : candidates) {
    const std::filesystem::path node = candidate / "node";
    if (!std::filesystem::exists(node)) continue;
    LOG4CXX_INFO(nodeJSServiceLogger(), "Using node executable at '" << node.string() << "'");
    if (executable(node)) return node;
    LOG4CXX_WARN(nodeJSServiceLogger(), "node executable at '" << node.string()
                                                  << "' does not have executable rights, attempting to set them");
    using std::filesystem::perms;
    std::error_code ignored;  // a file that stays without rights is skipped below
    // `add` keeps the bits that are there, so 0644 becomes 0755. With an error code passed in, a
    // refused change does not throw; the second check decides.
    std::filesystem::permissions(node, perms::owner_exec | perms::group_exec | perms::others_exec,
                                 std::filesystem::perm_options::add, ignored);
    if (executable(node)) return node;
    LOG4CXX_WARN(nodeJSServiceLogger(), "node executable at '" << node.string()
                                                  << "' still does not have executable rights, skipping ...");
  }
  LOG4CXX_ERROR(nodeJSServiceLogger(), "Unable to locate node executable, not next to binary, not in PATH environment variable");
  throw std::runtime_error("node js executable not found");
}

std::vector<std::string> widgetServerArguments(const std::filesystem::path& node, const std::wstring& script,
                                               const std::map<std::wstring, std::wstring>& settings) {
  std::vector<std::string> arguments{node.string(), text(script)};
  // The map iterates in key order, which fixes the order of the options. The log line is built
  // from this vector too, so leaving the ticket out here keeps it out of both.
  for (const auto& [key, value] : settings)
    if (key != kWidgetTicketSetting) arguments.push_back("--" + text(key) + "=" + text(value));
  return arguments;
}

std::string widgetServerCommandText(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    // The two paths are quoted as a reader would to copy them; settings stand as the child gets them.
    line += i < 2 ? "\"" + arguments[i] + "\"" : arguments[i];
  }
  return line;
}

NodeJSService::NodeJSService(NodeJSBounds bounds) : bounds_(bounds) {}

NodeJSService::~NodeJSService() { stop(); }

void NodeJSService::start(const std::wstring& script, const std::map<std::wstring, std::wstring>& settings,
                          const std::wstring& nodeFolder) {
  LOG4CXX_INFO(nodeJSServiceLogger(), "Starting NodeJS service ...");
  // A failed start leaves `child_` at -1 and the starter joined, so it does not block a later
  // attempt. A child that has exited by itself still counts as running until `stop`.
  if (child_ >= 0 || starter_.joinable()) throw std::logic_error("the widget server runs already");
  // Looked up before any member changes: when no node is found, the exception leaves the object as
  // it was.
  const std::vector<std::string> arguments = widgetServerArguments(findNodeExecutable(nodeFolder), script, settings);
  const std::string line = widgetServerCommandText(arguments);
  LOG4CXX_INFO(nodeJSServiceLogger(), "startProcess: " << line);

  std::vector<std::string> environment;
  const std::string prefix = std::string(kWidgetTicketVariable) + "=";
  // An inherited ticket variable is dropped, so the child sees a ticket only when the settings
  // carry one. The prefix includes the "=", so a variable whose name is merely longer is kept.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::string(*entry).rfind(prefix, 0) != 0) environment.emplace_back(*entry);
  const auto ticket = settings.find(kWidgetTicketSetting);
  if (ticket != settings.end()) {
    environment.push_back(prefix + text(ticket->second));
    LOG4CXX_INFO(nodeJSServiceLogger(), "The session ticket goes to the widget server in " << kWidgetTicketVariable << "="
                                                                              << Common::kSecretMask);
  }

  // A pipe that could not be made stays at -1, which below selects the null device for the child
  // and starts no forwarder for that stream.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Without a pipe the child still runs; only its output is lost.
  if (::pipe2(err, O_CLOEXEC) != 0) LOG4CXX_ERROR(nodeJSServiceLogger(), "CreatePipe for stderr failed");
  if (::pipe2(out, O_CLOEXEC) != 0) LOG4CXX_ERROR(nodeJSServiceLogger(), "CreatePipe for stdout failed");
  Common::Descriptor outWrite(out[1]);
  Common::Descriptor errWrite(err[1]);
  Common::Descriptor outRead(out[0]);
  Common::Descriptor errRead(err[0]);

  LOG4CXX_INFO(nodeJSServiceLogger(), "starting = " << line);
  {
    // Without this reset a start after an earlier `stop` would find `started_` and `release_`
    // still true: it would not wait for the new child, and the starter would end at once.
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
    startError_ = 0;
    release_ = false;
  }
  Platform::ProcessStart how;
  how.program = arguments.front();
  how.arguments = arguments;
  how.environment = std::move(environment);
  how.input = Platform::ProcessStart::kNullDevice;
  how.output = outWrite.get() >= 0 ? outWrite.get() : Platform::ProcessStart::kNullDevice;
  how.error = errWrite.get() >= 0 ? errWrite.get() : Platform::ProcessStart::kNullDevice;
  how.ownProcessGroup = true;
  how.endWithStarter = true;
  // `how` is captured by copy because the thread goes on after `start` has returned.
  starter_ = std::thread([this, how] {
    pid_t pid = -1;
    int error = 0;
    try {
      pid = Platform::startProcess(how);
    } catch (const std::system_error& e) {
      // Zero means success in the hand-over, so a failure that carries no code is reported as
      // EINVAL.
      error = e.code().value() != 0 ? e.code().value() : EINVAL;
    } catch (const std::exception&) {
      error = EINVAL;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    child_ = pid;
    startError_ = error;
    started_ = true;
    changed_.notify_all();
    // The child's death signal is tied to this thread: it waits here until the child has been ended.
    if (error == 0) changed_.wait(lock, [this] { return release_; });
  });
  int error = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a starter that reported before this wait began; its notification alone
    // would be lost.
    changed_.wait(lock, [this] { return started_; });
    error = startError_;
  }
  if (error != 0) {
    // On failure the starter skips its wait for `release_`, so this join returns promptly and
    // leaves nothing for `stop` to do.
    starter_.join();
    throw std::runtime_error("Unable to start widget server process, error number: " + std::to_string(error));
  }
  // Must come before the forwarders start: left true by an earlier `stop`, it would end them at
  // the first poll without output.
  stopping_ = false;
  stdoutRead_ = outRead.release();
  stderrRead_ = errRead.release();
  if (stdoutRead_ >= 0) stdoutForwarder_ = std::thread([this] { forward(stdoutRead_, false); });
  if (stderrRead_ >= 0) stderrForwarder_ = std::thread([this] { forward(stderrRead_, true); });
}

void NodeJSService::forward(int fd, bool errors) {
  std::string pending;
  auto emit = [&](const std::string& piece) {
    if (errors)
      LOG4CXX_ERROR(nodeJSServiceLogger(), "node: " << piece);
    else
      LOG4CXX_INFO(nodeJSServiceLogger(), "node: " << piece);
  };
  // Emits the complete lines in `pending` and keeps the unfinished rest for the next read; with
  // `all` the rest goes out too.
  auto flushLines = [&](bool all) {
    size_t begin = 0;
    for (;;) {
      const size_t end = pending.find('\n', begin);
      if (end == std::string::npos) break;
      size_t stop = end;
      if (stop > begin && pending[stop - 1] == '\r') --stop;
      // A line of 5000 bytes goes out as 4095 and 905. The `at == begin` case lets an empty line
      // through once, as an empty message.
      for (size_t at = begin; at < stop || at == begin; at += kMaxChunk) {
        emit(pending.substr(at, std::min(kMaxChunk, stop - at)));
        if (stop - at <= kMaxChunk) break;
      }
      begin = end + 1;
    }
    pending.erase(0, begin);
    // A line that has not ended yet goes out once it fills a message, or when the stream ends.
    while (pending.size() >= kMaxChunk || (all && !pending.empty())) {
      emit(pending.substr(0, kMaxChunk));
      pending.erase(0, std::min(kMaxChunk, pending.size()));
    }
  };
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(bounds_.poll.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up also makes poll return a positive count; the read then drains what is left and
    // finally returns 0, which ends the loop.
    if (ready > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        flushLines(false);
        continue;
      }
      break;  // the child and everything that shared its output have ended
    }
    // Something the child left behind may hold the pipe open: after stop nothing more is waited for.
    if (ready < 0 || stopping_) break;
  }
  flushLines(true);
}

void NodeJSService::stop() {
  LOG4CXX_INFO(nodeJSServiceLogger(), "Stopping NodeJS service ...");
  // Set before the kill, so a forwarder whose pipe is held open by another process leaves at its
  // next poll timeout.
  stopping_ = true;
  if (child_ > 0) {
    // The group holds whatever node started; its leader stays unreaped until here, so the id is still ours.
    ::kill(-child_, SIGKILL);
    // The destructor calls `stop`, so an exception from here must not get out; the remaining
    // threads and descriptors still have to be dealt with.
    try {
      Platform::waitOrKill(child_, bounds_.reap, true);
    } catch (const std::exception& e) {
      LOG4CXX_WARN(nodeJSServiceLogger(), "The widget server could not be reaped: " << e.what());
    }
    child_ = -1;
  }
  if (starter_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only after the reap: a starter that ended earlier would set off the child's death signal
      // itself.
      release_ = true;
    }
    changed_.notify_all();
    starter_.join();
  }
  // The forwarders use the descriptors until they return; closing first could let a reused number
  // be read by mistake.
  if (stdoutForwarder_.joinable()) stdoutForwarder_.join();
  if (stderrForwarder_.joinable()) stderrForwarder_.join();
  if (stderrRead_ >= 0) ::close(std::exchange(stderrRead_, -1));
  if (stdoutRead_ >= 0) ::close(std::exchange(stdoutRead_, -1));
}

}  // namespace kyrsession
