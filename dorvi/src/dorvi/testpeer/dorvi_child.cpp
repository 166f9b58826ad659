// The programs that the child-process tests and the benchmark start, one executable in four roles.
//
//   dorvi_child --slave --out FILE [--no-binary] [--no-json] [--heartbeat MS] [--print-env NAME]...
//       A slave: serves a PeerObject named "PeerObject" and runs as the slave of the master its environment
//       names. Writes to FILE: "PID <pid>", "ARG0 <argument 0>", "ENV <name>=<value>" for each --print-env
//       (unset: "ENV <name> unset"), then "STARTUP", "HEARTBEAT OK" (the first success only), "HEARTBEAT FAIL",
//       "SHUTDOWN" as its slave program is told, and "RUN <result>"; ends with the run's result as its exit code. --heartbeat sets the poll delay
//       and the heartbeat's time-out (milliseconds).
//   dorvi_child --print-env NAME... --out FILE
//       Only writes "PID", "ARG0" and the "ENV" lines and ends with 0 (no core).
//   dorvi_child --master [SLAVE ARGUMENT]...
//       A master: starts this program with "--slave" and the given arguments through its core's child
//       process factory, calls "add"(20, 22) on the slave's "PeerObject" and prints "CREATED <sum>" (or
//       "ERROR <text>"). When its standard input ends it closes the child, prints "CLOSED", shuts down,
//       prints "BYE".
//   dorvi_child --gateway
//       A gateway: listens on tcp://127.0.0.1 and prints "LISTEN <uri>". A request for the resource "/helper"
//       starts this program with "--helper" through the core's process manager and waits for it; any other
//       resource is served by this core. Prints "SPAWNED <cookie reversed>" for each started helper, so a
//       test can look for the cookie without this program ever writing it. Ends with its standard input.
//   dorvi_child --helper
//       Offers its core to the gateway that started it (ICore::registerAtGateway), serving a PeerObject
//       named "PeerObject"; prints "HELPER <pid>", then, registered, listens on tcp://127.0.0.1 itself too
//       and prints "DIRECT <object uri>". Ends
//       with its standard input (shared with the gateway) or after 60 s.
//
// Every role takes --log-file FILE (every log event, at TRACE, goes there) and --log LEVEL (standard error,
// "warn" by default). Lines on standard output and in FILE are written whole.

#include <fcntl.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IChildProcessFactory.h"
#include "DORVI/IConnection.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IProcessManager.h"
#include "DORVI/IProcessStartInfo.h"
#include "DORVI/IResourceResolver.h"
#include "DORVI/ISlaveProcess.h"
#include "DORVI/ISpawnedProcess.h"
#include "PeerObject.h"
#include "StartInfo.h"

namespace {

struct Arguments {
  std::string role;
  std::string out;
  std::string log = "warn";
  std::string logFile;
  bool binary = true;
  bool json = true;
  int heartbeat = 0;
  std::vector<std::string> printEnv;
  std::vector<std::string> rest;  // --master: the slave's arguments
};

bool parse(int argc, char** argv, Arguments& a) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const bool hasValue = k + 1 < argc;
    if (a.role == "master") {
      a.rest.push_back(arg);
    } else if (arg == "--slave" || arg == "--master" || arg == "--gateway" || arg == "--helper") {
      a.role = arg.substr(2);
    } else if (arg == "--no-binary") {
      a.binary = false;
    } else if (arg == "--no-json") {
      a.json = false;
    } else if (arg == "--out" && hasValue) {
      a.out = argv[++k];
    } else if (arg == "--log" && hasValue) {
      a.log = argv[++k];
    } else if (arg == "--log-file" && hasValue) {
      a.logFile = argv[++k];
    } else if (arg == "--heartbeat" && hasValue) {
      a.heartbeat = std::atoi(argv[++k]);
    } else if (arg == "--print-env" && hasValue) {
      a.printEnv.push_back(argv[++k]);
    } else {
      return false;
    }
  }
  if (a.role.empty() && !a.printEnv.empty()) a.role = "print-env";
  return !a.role.empty();
}

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  std::cout << line << std::endl;
}

// One line appended to the out file with one write, so it is there even if the process is killed next.
void note(const std::string& file, const std::string& line) {
  if (file.empty()) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void setUpLogging(const Arguments& a) {
  auto root = log4cxx::Logger::getRootLogger();
  auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p %c [%t] %m%n"));
  auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
  console->setThreshold(log4cxx::Level::toLevel(a.log, log4cxx::Level::getWarn()));
  root->addAppender(console);
  root->setLevel(log4cxx::Level::getTrace());
  if (!a.logFile.empty()) {
    log4cxx::helpers::Pool pool;
    auto file = std::make_shared<log4cxx::FileAppender>(layout, a.logFile, true);
    file->activateOptions(pool);
    root->addAppender(file);
  } else {
    root->setLevel(log4cxx::Level::toLevel(a.log, log4cxx::Level::getWarn()));
  }
}

// Returns when standard input ends or after `limitMs`.
void awaitEndOfInput(int limitMs) {
  char buffer[256];
  for (int left = limitMs; left > 0; left -= 100) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

std::string ownProgram() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

Common::SmartPtr<DORVI::ICore> makeCore(const Arguments& a, DORVI::IResourceResolver* resolver = nullptr) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setBinaryAllowed(a.binary);
  config->setJSONAllowed(a.json);
  if (a.heartbeat > 0) {
    config->setHeartbeatPollDelay(a.heartbeat);
    config->setHeartbeatInvokeTimeout(a.heartbeat);
  }
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(resolver, config.get()));
}

void printEnvironment(const Arguments& a, const char* argument0) {
  note(a.out, "PID " + std::to_string(::getpid()));
  note(a.out, std::string("ARG0 ") + argument0);
  for (const std::string& name : a.printEnv) {
    const char* value = std::getenv(name.c_str());
    note(a.out, "ENV " + name + (value ? "=" + std::string(value) : " unset"));
  }
}

class SlaveProgram : public DORVI::ISlaveProcess {
public:
  explicit SlaveProgram(std::string out) : out_(std::move(out)) {}
  void startup(DORVI::ICore*) override { note(out_, "STARTUP"); }
  void shutdown(DORVI::ICore*) override { note(out_, "SHUTDOWN"); }
  // Only the first: it tells a test that the registration is done and the monitor runs.
  void heartbeatSuccess() override {
    if (!heartbeatSeen_.exchange(true)) note(out_, "HEARTBEAT OK");
  }
  void heartbeatFail() override { note(out_, "HEARTBEAT FAIL"); }

private:
  std::string out_;
  std::atomic<bool> heartbeatSeen_{false};
};

int runSlave(const Arguments& a, const char* argument0) {
  printEnvironment(a, argument0);
  Common::SmartPtr<DORVI::ICore> core = makeCore(a);
  Common::SmartPtr<dorvipeer::PeerObjectSkeleton> object(new dorvipeer::PeerObjectSkeleton());
  core->activate(object.get(), __FILE__, __LINE__);
  core->getObjectRegistrar()->registerObject("PeerObject", object.get());
  Common::SmartPtr<SlaveProgram> program(new SlaveProgram(a.out));
  const int result = core->run(program.get());
  note(a.out, "RUN " + std::to_string(result));
  core->getObjectRegistrar()->unregisterObject("PeerObject");
  core->deactivate(object.get());
  core->shutdown(true);
  return result;
}

int runMaster(const Arguments& a) {
  Common::SmartPtr<DORVI::ICore> core = makeCore(a);
  std::vector<std::string> slave{ownProgram(), "--slave"};
  slave.insert(slave.end(), a.rest.begin(), a.rest.end());
  Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo(slave));
  Common::SmartPtr<DORVI::IChildProcess> child;
  Common::SmartPtr<DORVI::IRemoteObject> remote;
  try {
    child = core->getChildProcessFactory()->createProcess(info.get());
    remote = child->getObjectRegister()->lookupRemoteObject("PeerObject");
    say("CREATED " + std::to_string(dorvipeer::PeerObjectStub(remote.get()).add(20, 22)));
  } catch (const std::exception& e) {
    say(std::string("ERROR ") + e.what());
  }
  awaitEndOfInput(60000);
  if (child) {
    child->close();
    say("CLOSED");
    // The slave's goodbye is answered by a dispatcher thread after the table has changed: this core stays
    // until the slave has left the connection (at most 5 s), so the answer is not cut off by the shutdown.
    for (int k = 0; k < 500 && remote && remote->getConnection()->isConnected(); ++k) ::usleep(10000);
  }
  remote.reset();
  child.reset();
  core->shutdown(true);
  say("BYE");
  return 0;
}

// Starts a helper for "/helper" and parks the request under its cookie; serves everything else here.
class HelperResolver : public DORVI::IResourceResolver {
public:
  void resolve(DORVI::ICore* core, net::IChannel* channel, const char* resource,
               const std::vector<std::string>& encodings, DORVI::IResolveResult* result) override {
    if (resource == nullptr || std::string(resource) != "/helper") {
      result->accept(channel, encodings);
      return;
    }
    Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo({ownProgram(), "--helper"}));
    info->forward("--log-file", helperLog);
    DORVI::ISpawnedProcess* process = core->getProcessManager()->spawnProcess(info.get());
    std::string reversed = process->getCookie();
    std::reverse(reversed.begin(), reversed.end());
    say("SPAWNED " + reversed);
    result->acceptSpawned(channel, encodings, process);
  }
  std::string helperLog;
};

int runGateway(const Arguments& a) {
  Common::SmartPtr<HelperResolver> resolver(new HelperResolver());
  if (!a.logFile.empty()) resolver->helperLog = a.logFile + ".helper";
  Common::SmartPtr<DORVI::ICore> core = makeCore(a, resolver.get());
  Common::SmartPtr<DORVI::IConnectionService> service(core->startListenService("tcp://127.0.0.1:0", ""));
  say(std::string("LISTEN ") + service->getLocalURI());
  awaitEndOfInput(60000);
  service.reset();
  core->shutdown(true);
  say("BYE");
  return 0;
}

int runHelper(const Arguments& a) {
  Common::SmartPtr<DORVI::ICore> core = makeCore(a);
  Common::SmartPtr<dorvipeer::PeerObjectSkeleton> object(new dorvipeer::PeerObjectSkeleton());
  core->activate(object.get(), __FILE__, __LINE__);
  core->getObjectRegistrar()->registerObject("PeerObject", object.get());
  Common::SmartPtr<DORVI::IConnectionService> service(core->startListenService("tcp://127.0.0.1:0", ""));
  say("HELPER " + std::to_string(::getpid()));
  try {
    core->registerAtGateway();
    say("DIRECT " + service->object2uri(object.get()));
  } catch (const std::exception& e) {
    say(std::string("ERROR ") + e.what());
  }
  awaitEndOfInput(60000);
  core->getObjectRegistrar()->unregisterObject("PeerObject");
  core->deactivate(object.get());
  service.reset();
  core->shutdown(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::cerr << "usage: dorvi_child --slave|--master|--gateway|--helper|--print-env NAME ... (see the source)"
              << std::endl;
    return 2;
  }
  setUpLogging(arguments);
  try {
    if (arguments.role == "print-env") {
      printEnvironment(arguments, argv[0]);
      return 0;
    }
    if (arguments.role == "slave") return runSlave(arguments, argv[0]);
    if (arguments.role == "master") return runMaster(arguments);
    if (arguments.role == "gateway") return runGateway(arguments);
    return runHelper(arguments);
  } catch (const std::exception& e) {
    say(std::string("ERROR ") + e.what());
    note(arguments.out, std::string("ERROR ") + e.what());
  }
  return 1;
}
