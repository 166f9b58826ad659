/*
 * Prepares log4cxx for one session. The context values are stored first and the XML configuration
 * is loaded after them; verify mode then adds a console appender to the root logger. Without the
 * data folder variable the context and the XML file are both skipped.
 */
#include "program/LoggingSetup.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/mdc.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/xml/domconfigurator.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "KYRCommon/TextConversion.h"

std::string mdcValue(const std::wstring& text) {
  std::string value = KYRCommon::wideStringToUtf8ForLog(text);
  // Working byte by byte is sound because the replaced characters are ASCII, and UTF-8 never uses
  // ASCII bytes inside a longer sequence. "tenant:1/s" becomes "tenant_1_s".
  for (char& c : value) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return value;
}

std::string formatTimeStamp(const std::tm& local) {
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give "202612".
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void setupLogging(const StartupOptions& options, long watchDelayMs) {
  if (const char* dataFolder = std::getenv(kDataFolderVariable)) {
    // Set before the configuration is loaded, so that the first line written under it already
    // carries the context.
    log4cxx::MDC::put("sessionId", mdcValue(options.sessionId));
    log4cxx::MDC::put("projectName", mdcValue(options.projectName));
    log4cxx::MDC::put("projectVersion", mdcValue(options.projectVersion));
    log4cxx::MDC::put("startupMode", startupModeLogName(options.startupMode));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) throw std::runtime_error("Failed to convert time");
    log4cxx::MDC::put("timeStamp", formatTimeStamp(local));

    const std::string path = std::string(dataFolder) + "/Config/VelmoKyrSessionLog.xml";
    if (watchDelayMs > 0)
      log4cxx::xml::DOMConfigurator::configureAndWatch(path, watchDelayMs);
    else
      log4cxx::xml::DOMConfigurator::configureAndWatch(path);
  }
  if (options.startupMode == StartupMode::Verify) {
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n"));
    auto console = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemOut());
    console->setName(kVerifyConsoleAppender);
    // The threshold belongs to this appender alone; other appenders still receive lower levels.
    console->setThreshold(log4cxx::Level::getWarn());
    log4cxx::Logger::getRootLogger()->addAppender(console);
  }
}
