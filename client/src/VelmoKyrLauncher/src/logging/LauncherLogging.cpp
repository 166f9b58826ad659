#include "logging/LauncherLogging.h"

#include <unistd.h>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/xml/domconfigurator.h>

#include <filesystem>
#include <vector>

namespace KYRLauncher {

std::string programFilePath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string defaultLogFilePath(const std::string& programPath) {
  if (programPath.empty()) return "./.log.txt";
  std::filesystem::path path(programPath);
  path.replace_extension(".log.txt");
  return path.string();
}

void configureRollingLogFile(const std::string& path) {
  log4cxx::BasicConfigurator::configure();
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->removeAllAppenders();
  root->setLevel(log4cxx::Level::getInfo());
  auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d{yyyy-MM-dd HH:mm:ss,SSS} %t [%p] {%c} %m%n"));
  auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
  appender->setLayout(layout);
  appender->setFile(path);
  appender->setAppend(true);
  appender->setMaximumFileSize(kLogFileMaxBytes);
  appender->setMaxBackupIndex(kLogFileBackups);
  log4cxx::helpers::Pool pool;
  appender->activateOptions(pool);
  root->addAppender(appender);
  // log4cxx 1.0 frees the fixed-window roll-over policy's state through a type of the wrong size when the
  // appender goes; the appender is therefore kept for the life of the process, as it is used that long.
  static auto* const kept = new std::vector<log4cxx::AppenderPtr>();
  kept->push_back(appender);
}

void configureLoggingFromFile(const std::string& path) { log4cxx::xml::DOMConfigurator::configureAndWatch(path); }

}  // namespace KYRLauncher
