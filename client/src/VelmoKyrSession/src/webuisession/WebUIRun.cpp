/*
 * Reads the idle-watch settings and drives a web-UI session from set-up to shutdown. runWebUI
 * gives the end point and the settings to a session manager, then blocks in waitForTasks while the
 * manager watches. The manager and the wait meet in the one synchronisation callback, where the
 * task started at the beginning has to be finished. Once monitoring has begun, both the normal and
 * the failing way out go through stopMonitoring.
 */
#include "webuisession/WebUIRun.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <system_error>

#include "program/Loggers.h"

namespace kyrsession {
namespace {

const log4cxx::LoggerPtr& webUIRunLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger(SessionLoggerNames::VelmoKyrSession);
  return l;
}

}  // namespace

WebUICheckAliveSettings readWebUICheckAliveSettings(const std::filesystem::path& path) {
  WebUICheckAliveSettings settings;
  std::error_code error;
  if (std::filesystem::exists(path, error)) {
    LOG4CXX_INFO(webUIRunLogger(), "Reading webui check alive time out settings from '" << path.string() << "'");
    std::ifstream file(path);
    // An extraction that meets the end of the file leaves its target alone, so "120" gives 120 and
    // the default 10.
    file >> settings.maxIdleTime >> settings.checkInterval;
  } else {
    LOG4CXX_INFO(webUIRunLogger(), "Webui check alive time out settings file '" << path.string() << "' does not exist");
  }
  // In 64 bits: twice a large interval does not fit an int.
  const int64_t twice = 2 * static_cast<int64_t>(settings.checkInterval);
  // With 60 and 40, 80 >= 60 raises the limit to 80; 120 and 10 stay, as 20 is smaller.
  if (twice >= settings.maxIdleTime) {
    LOG4CXX_WARN(webUIRunLogger(), "Warning 2x checkInterval (" << settings.checkInterval << ") >= maxIdleTime ("
                                                       << settings.maxIdleTime
                                                       << "), setting maxIdleTime to 2x checkInterval (" << twice
                                                       << ")");
    settings.maxIdleTime = static_cast<int>(std::clamp<int64_t>(twice, std::numeric_limits<int>::min(),
                                                                std::numeric_limits<int>::max()));
  }
  LOG4CXX_INFO(webUIRunLogger(), "Using maxIdleTime=" << settings.maxIdleTime << " seconds and checkInterval="
                                              << settings.checkInterval
                                              << " seconds for checking webui session alive check");
  return settings;
}

bool runWebUI(WebUIRunSteps& steps, const WebUISessionBounds& bounds) {
  steps.setupSynchronizer();
  steps.reportReady(L"runWebUISession");
  ISynchronizationCallback& synchronization = steps.synchronizationCallback();
  // The session has no time limit: it ends when the web UI has been idle too long or the model says so.
  synchronization.StartedNewTask(-1);
  const std::string endPoint = steps.webUIEndPoint();
  const WebUICheckAliveSettings settings =
      readWebUICheckAliveSettings(steps.mainFolder() / kWebUICheckAliveSettingsFile);
  // The manager is given plain pointers to the core and the callback, so both must outlive it.
  Common::SmartPtr<WebUISessionManager> manager(new WebUISessionManager(
      &steps.core(), &synchronization, endPoint, settings.maxIdleTime, settings.checkInterval, bounds));
  manager->startMonitoring();
  bool finished = false;
  try {
    finished = steps.waitForTasks();
    steps.unregisterSynchronizationCallback();
  } catch (...) {
    // Without this the idle checks would go on against a model that is being taken down.
    manager->stopMonitoring();
    throw;
  }
  // The watch ends only after the callback is unregistered, and the widget server goes last, once
  // this reference to the manager is dropped.
  manager->stopMonitoring();
  manager.reset();
  steps.stopWidgetServer();
  return finished;
}

}  // namespace kyrsession
