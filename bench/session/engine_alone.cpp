// session_engine_alone <engine folder> <project command line>: the modelling system's engine started alone,
// the floor of a session host's warm start-up: a new process loads the engine from the release's folder,
// opens the project with the command line a session opens it with, and closes it again.

#include <log4cxx/logger.h>

#include <cstdio>
#include <exception>

#include "KYRCommon/TextConversion.h"
#include "velmo/VelmoSession.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: session_engine_alone <engine folder> <project command line>\n");
    return 2;
  }
  // Nothing is logged: the benchmark measures the engine, not the logger.
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
  int code = 1;
  try {
    Common::SmartPtr<VelmoSession> velmo(new VelmoSession(L"engine-alone"));
    if (velmo->loadVelmoDLL(argv[1]) &&
        velmo->OpenProjectCommandLine(KYRCommon::utf8StringToWide(argv[2]).c_str()) == 0) {
      velmo->CloseProject();
      code = 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::fflush(nullptr);
  // The engine's threads may still run: no static destructor may race them.
  std::_Exit(code);
}
