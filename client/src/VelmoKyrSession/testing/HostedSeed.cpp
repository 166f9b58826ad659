// hosted-seed <folder> [--webui]: writes one hosted session's world into the folder (release, application,
// client library folders, the stand-in server's seed, the session host's logging configuration) and prints
// where everything is as NAME=value lines a shell can read. With --webui the application has a web UI and
// the release is one that still needs the widget server. Test and demo tool; never shipped.
#include <iostream>
#include <string>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "HostedSessionFixture.h"

int main(int argc, char** argv) {
  const bool webUI = argc == 3 && std::string(argv[2]) == "--webui";
  if (argc != 2 && !webUI) {
    std::cerr << "usage: hosted-seed <folder> [--webui]\n";
    return 2;
  }
  // The tool has nothing to log; the libraries it uses stay quiet rather than ask for a configuration.
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
  try {
    hostedtest::HostedSessionOptions options;
    if (webUI) {
      options.velmoVersion = "4.53.0.0";
      options.webUI = true;
    }
    const hostedtest::HostedSessionFiles files = hostedtest::writeHostedSession(argv[1], options);
    std::cout << "SEED=" << files.seed.string() << "\n"
              << "ARCHIVES=" << files.archives.string() << "\n"
              << "WORKSPACE=" << files.workspace.string() << "\n"
              << "VELMOKYR_DATADIR=" << files.dataFolder.string() << "\n"
              << "SESSION_LOG=" << files.logFile.string() << "\n"
              << "VELMO_STANDIN_MODEL=" << files.modelLibrary.string() << "\n"
              << "VELMOKYR_TICKET=" << files.ticket << "\n"
              << "STANDIN_PROGRAM=" << hostedtest::standInProgram() << "\n"
              << "SESSION_PROGRAM=" << hostedtest::sessionProgram() << "\n"
              << "SESSION_ID=" << files.options.sessionId << "\n"
              << "PROJECT_NAME=" << files.options.projectName << "\n"
              << "PROJECT_VERSION=" << files.options.projectVersion << "\n";
  } catch (const std::exception& e) {
    std::cerr << "hosted-seed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
