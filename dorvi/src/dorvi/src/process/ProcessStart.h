#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "common/EnvMap.h"

namespace DORVI {

class IProcessStartInfo;

// What a start info asks to run: its arguments in order and its environment (inherited or empty, then the
// user's entries applied by their modes). Callers add their own entries after the user's, so theirs win.
struct ProcessCommand {
  std::vector<std::string> arguments;
  Common::EnvMap environment{false};
};

// Reads the whole start info. Raises InvalidUseException "<operation>: no program to start" when it has no
// argument (a null argument text counts as empty).
ProcessCommand commandOf(IProcessStartInfo& info, const char* operation);

// Starts `program` with the command's arguments and environment, without a shell, and returns its process
// id. The child runs on its own; a waiter of this library reaps it when it ends, so it never lingers as a
// zombie. Signals this process ignores or blocks are back to their defaults in the child. Failure: logs
// ERROR "_spawnve: <system text>" on `logger` and raises InternalException with the same text, at once
// (a missing program or one that may not be executed included).
pid_t startDetached(const std::string& program, const ProcessCommand& command, const log4cxx::LoggerPtr& logger);

}  // namespace DORVI
