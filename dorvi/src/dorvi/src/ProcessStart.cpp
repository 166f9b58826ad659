#include "ProcessStart.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "DORVI/Exception.h"
#include "DORVI/IProcessStartInfo.h"

namespace DORVI {

namespace {

std::string text(const char* s) { return s ? s : ""; }

std::string systemText(int error) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

// Waits for the child's end on a thread of its own, so an ended child is released at once whoever made it
// and however long this process goes on.
void reapWhenEnded(pid_t pid, const log4cxx::LoggerPtr& logger) {
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    LOG4CXX_WARN(logger, "no waiter for process " << pid << ": " << e.what());
  }
}

// Frees what posix_spawn's attribute and action objects hold, on every path.
struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

}  // namespace

ProcessCommand commandOf(IProcessStartInfo& info, const char* operation) {
  ProcessCommand command;
  const size_t count = info.getArgumentCount();
  for (size_t k = 0; k < count; ++k) command.arguments.push_back(text(info.getArgument(k)));
  if (command.arguments.empty() || command.arguments[0].empty())
    throw InvalidUseException((std::string(operation) + ": no program to start").c_str(), true);
  command.environment = Common::EnvMap(info.getInheritEnvironment());
  const size_t entries = info.getEnvironmentCount();
  for (size_t k = 0; k < entries; ++k) {
    const std::string name = text(info.getEnvironmentName(k));
    const std::string value = text(info.getEnvironmentValue(k));
    switch (info.getEnvironmentMode(k)) {
      case IProcessStartInfo::Prepend: command.environment.prepend(name, value); break;
      case IProcessStartInfo::Append: command.environment.append(name, value); break;
      default: command.environment.set(name, value); break;
    }
  }
  return command;
}

pid_t startDetached(const std::string& program, const ProcessCommand& command, const log4cxx::LoggerPtr& logger) {
  const std::vector<std::string> environment = command.environment.asEnvVarVector();
  std::vector<char*> argv;
  for (const std::string& a : command.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnAttributes spawn;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, bad format) as the result, not as a child
  // that ends at once.
  const int error = posix_spawn(&pid, program.c_str(), nullptr, &spawn.attributes, argv.data(), envp.data());
  if (error != 0) {
    const std::string message = "_spawnve: " + systemText(error);
    LOG4CXX_ERROR(logger, message);
    throw InternalException(message.c_str(), true);
  }
  reapWhenEnded(pid, logger);
  return pid;
}

}  // namespace DORVI
