#pragma once

// The widget server of older releases' web UI: a node program run as a child of the session host, its
// output forwarded into the host's log ("KYR.NodeJSService"), ended with the session.
//
// The child gets an argument vector, never a command line for a shell to split: node, the launch script,
// then one "--key=value" per setting in ascending key order, values exactly as given. The session ticket
// (setting "ws.kyr.token.data") is not among them: the process list shows every argument to every user,
// so it travels in the child's environment as WS_KYR_TOKEN_DATA, which only the account itself can read.
//
// The child leads a process group of its own and is killed by the kernel when the host dies, however it
// dies: it is started from a thread of this object that lives until `stop`, as the death signal follows
// the starting thread. `stop` kills the group and reaps the child.
//
// Thread: `start`, `stop` and the destructor on one thread at a time; two forwarding threads run between.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyrsession {

// The setting that carries the session ticket and the environment variable that takes it to the child.
inline constexpr const wchar_t* kWidgetTicketSetting = L"ws.kyr.token.data";
inline constexpr const char* kWidgetTicketVariable = "WS_KYR_TOKEN_DATA";

// The bounds of the service's waits; tests shorten them.
struct NodeJSBounds {
  // How long a forwarder waits for output before it looks whether it should end.
  std::chrono::milliseconds poll{50};
  // How long `stop` waits for the killed group's leader to be reaped.
  std::chrono::milliseconds reap{5000};
};

// The node program: `folder` first (unless empty), then every folder of PATH in order; the first "node"
// there that can be executed, after an attempt to give it execute rights when it has none. Throws
// std::runtime_error "node js executable not found" when there is none; std::filesystem::filesystem_error
// when a candidate's status cannot be read.
std::filesystem::path findNodeExecutable(const std::wstring& folder);

// The argument vector the child gets (without the ticket setting), and the same as one text for the log.
std::vector<std::string> widgetServerArguments(const std::filesystem::path& node, const std::wstring& script,
                                               const std::map<std::wstring, std::wstring>& settings);
std::string widgetServerCommandText(const std::vector<std::string>& arguments);

class NodeJSService {
public:
  explicit NodeJSService(NodeJSBounds bounds = {});
  virtual ~NodeJSService();
  NodeJSService(const NodeJSService&) = delete;
  NodeJSService& operator=(const NodeJSService&) = delete;

  // Starts node (found as findNodeExecutable says, `nodeFolder` first) with the launch script and the
  // settings. Throws what findNodeExecutable throws, std::runtime_error "Unable to start widget server
  // process, error number: <errno>" when the child cannot be started, std::logic_error when it runs already.
  void start(const std::wstring& script, const std::map<std::wstring, std::wstring>& settings,
             const std::wstring& nodeFolder);

  // Kills the child with its group, reaps it and joins the forwarders. Before `start` and a second time
  // it only logs.
  void stop();

  // The child's process id while it has been started and not stopped, else -1.
  pid_t pid() const { return child_; }

private:
  void forward(int fd, bool errors);
  void starterMain(const std::vector<std::string>& arguments, std::vector<std::string> environment);

  NodeJSBounds bounds_;
  pid_t child_ = -1;
  int stdoutRead_ = -1;
  int stderrRead_ = -1;
  std::thread starter_;
  std::thread stdoutForwarder_;
  std::thread stderrForwarder_;
  std::atomic<bool> stopping_{false};

  // The starter thread's hand-over: the child's pid (or the failure's errno), and the word to end.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  int startError_ = 0;
  bool release_ = false;
};

}  // namespace kyrsession
