#include "javahost.h"

#include <sys/stat.h>
#include <unistd.h>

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
  std::setlocale(LC_CTYPE, "");
  ServiceSettings settings;
  const std::string path = settingsFilePath();
  // The settings name a library and classes to run: as root, only root may be able to change them.
  struct stat st {};
  if (geteuid() == 0 && ::stat(path.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    std::cerr << "javahost: the settings file '" << path
              << "' must belong to root and be writable by no one else when javahost runs as root" << std::endl;
    return kExitBadSettings;
  }
  try {
    readSettings(path, settings);
  } catch (const std::exception& e) {
    std::cerr << "javahost: cannot read the settings file '" << path << "': " << e.what() << std::endl;
    return kExitBadSettings;
  }
  expandEnvironmentReferences(settings, Common::EnvMap(true));
  configureLogging(settings.serviceWrapperLogConfig);

  std::unique_ptr<JavaService> service;
  try {
    service = std::make_unique<JavaService>(settings);
  } catch (const std::exception& e) {
    std::cerr << "javahost: service name '" << settings.serviceName << "': " << e.what() << std::endl;
    return kExitBadSettings;
  }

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
