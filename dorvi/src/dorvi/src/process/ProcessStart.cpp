/*
 * Turns a start info into a plain command and runs it as a child process. commandOf copies the
 * arguments and builds the environment, to which the caller may add before startDetached hands
 * both to the platform layer. A system error from the start leaves as an InternalException.
 */
#include "ProcessStart.h"

#include <cstring>
#include <system_error>

#include "DORVI/Exception.h"
#include "DORVI/IProcessStartInfo.h"
#include "platform/ChildProcess.h"
#include "NullableText.h"

namespace DORVI {

namespace {

std::string systemText(int error) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

ProcessCommand commandOf(IProcessStartInfo& info, const char* operation) {
  ProcessCommand command;
  const size_t count = info.getArgumentCount();
  for (size_t k = 0; k < count; ++k) command.arguments.push_back(text(info.getArgument(k)));
  // After this check callers may use arguments[0] without testing for it.
  if (command.arguments.empty() || command.arguments[0].empty())
    throw InvalidUseException((std::string(operation) + ": no program to start").c_str(), true);
  // The base comes first because the entries build on it in their order: Set "middle", Prepend
  // "first", Append "last" gives "first:middle:last".
  command.environment = Common::EnvMap(info.getInheritEnvironment());
  const size_t entries = info.getEnvironmentCount();
  for (size_t k = 0; k < entries; ++k) {
    const std::string name = text(info.getEnvironmentName(k));
    const std::string value = text(info.getEnvironmentValue(k));
    switch (info.getEnvironmentMode(k)) {
      case IProcessStartInfo::Prepend: command.environment.prepend(name, value); break;
      case IProcessStartInfo::Append: command.environment.append(name, value); break;
      // A mode outside the known ones, such as 5, counts as Set.
      default: command.environment.set(name, value); break;
    }
  }
  return command;
}

pid_t startDetached(const std::string& program, const ProcessCommand& command, const log4cxx::LoggerPtr& logger) {
  Platform::ProcessStart start;
  start.program = program;
  start.arguments = command.arguments;
  start.environment = command.environment.asEnvVarVector();
  pid_t pid = -1;
  try {
    pid = Platform::startProcess(start);
  } catch (const std::system_error& e) {
    const std::string message = "_spawnve: " + systemText(e.code().value());
    LOG4CXX_ERROR(logger, message);
    throw InternalException(message.c_str(), true);
  }
  // An ended child is released at once whoever made it and however long this process goes on.
  if (!Platform::reapWhenEnded(pid)) LOG4CXX_WARN(logger, "no waiter for process " << pid);
  return pid;
}

}  // namespace DORVI
