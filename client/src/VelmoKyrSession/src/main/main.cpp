/*
 * Starts the session host: converts the command line to wide strings, runs sessionMain with a
 * factory for the real session, and ends the process with the resulting code. Both ways out of
 * main go through end, which flushes the output and shuts logging down before leaving.
 */
#include <log4cxx/logmanager.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "program/ExitCodes.h"
#include "program/SessionMain.h"
#include "session/VelmoKyrSession.h"
#include "velmo/VelmoSession.h"

namespace {

std::string programPath(const char* fallback) {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return fallback != nullptr ? fallback : "";
  return std::string(path, static_cast<size_t>(n));
}

// The hosted modelling system and the session object that connects to the platform.
std::unique_ptr<SessionSteps> createSession(const StartupOptions& options) {
  Common::SmartPtr<VelmoSession> instance(new VelmoSession(options.sessionId));
  return std::make_unique<VelmoKyrSession>(options, instance.get());
}

[[noreturn]] void end(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  log4cxx::LogManager::shutdown();
  // Threads of loaded libraries may still run: no static destructor may race them.
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  try {
    arguments.push_back(KYRCommon::utf8StringToWide(programPath(argv[0])));
    for (int i = 1; i < argc; ++i) arguments.push_back(KYRCommon::utf8CharsToWide(argv[i]));
  } catch (const std::exception&) {
    std::cerr << "Unable to obtain commandline options" << std::endl;
    end(kExitInvalidOptions);
  }
  std::vector<const wchar_t*> pointers;
  // These pointers refer into the strings of arguments, which must stay unchanged until
  // sessionMain returns.
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());

  SessionMainSettings settings;
  settings.createSession = &createSession;
  // Stays in force when sessionMain throws, so an escaped exception ends the process with 3.
  int code = kExitStartFailed;
  try {
    code = sessionMain(static_cast<int>(pointers.size()), pointers.data(), settings);
  } catch (...) {
  }
  end(code);
}
