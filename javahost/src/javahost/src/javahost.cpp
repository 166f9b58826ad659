/*
 * Turns the settings file and at most one command word into a call of the service runner. Settings
 * are read, environment references in them expanded, logging set up and the service built, in that
 * order, since later steps use what earlier ones produced. A refusal or an exception caught on the
 * way returns kExitBadSettings.
 */
#include "javahost.h"

#include <clocale>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "common/EnvMap.h"
#include "javaservice.h"
#include "logging.h"
#include "settings.h"
#include "svcrun/ServerApp.h"

namespace javahost {

int javahostMain(int argc, char** argv) {
  // A C++ program starts in the "C" locale; this takes the user's, which conversions of multibyte
  // text depend on.
  std::setlocale(LC_CTYPE, "");
  ServiceSettings settings;
  const std::string path = settingsFilePath();
  auto refused = [](const char* what, const std::string& file) {
    const std::string refusal = refusalAsRoot(what, file);
    if (!refusal.empty()) std::cerr << "javahost: " << refusal << std::endl;
    return !refusal.empty();
  };
  // The settings name a library and classes to run: as root, only root may be able to change them.
  if (refused("the settings file", path)) return kExitBadSettings;
  try {
    readSettings(path, settings);
  } catch (const std::exception& e) {
    std::cerr << "javahost: cannot read the settings file '" << path << "': " << e.what() << std::endl;
    return kExitBadSettings;
  }
  // Expansion comes before the next check, so the path checked is the one that configureLogging
  // gets.
  expandEnvironmentReferences(settings, Common::EnvMap(true));
  // A log configuration chooses the files that log lines are written to.
  if (refused("the log configuration", settings.serviceWrapperLogConfig)) return kExitBadSettings;
  configureLogging(settings.serviceWrapperLogConfig);

  std::unique_ptr<JavaService> service;
  try {
    service = std::make_unique<JavaService>(settings);
  } catch (const std::exception& e) {
    std::cerr << "javahost: service name '" << settings.serviceName << "': " << e.what() << std::endl;
    return kExitBadSettings;
  }

  // Stays -1 for an unknown or surplus word; a parent process sees the low eight bits, 255.
  int code = -1;
  if (argc == 1) {
    code = svcrun::ServerApp::runService(service.get(), service->serviceName(), nullptr);
  } else if (argc == 2 && std::strcmp(argv[1], "--install") == 0) {
    code = svcrun::ServerApp::installService(service.get(), service->serviceName(), nullptr);
  } else if (argc == 2 && std::strcmp(argv[1], "--uninstall") == 0) {
    code = svcrun::ServerApp::uninstallService(service.get(), service->serviceName(), nullptr);
  } else if (argc == 2 && std::strcmp(argv[1], "--console") == 0) {
    code = svcrun::ServerApp::runConsole(service.get());
  }
  service.reset();
  return code;
}

}  // namespace javahost
