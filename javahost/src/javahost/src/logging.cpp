/*
 * Sets up log4cxx from an XML file or silences it altogether, and shuts it down at the end.
 */
#include "logging.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/logger.h>
#include <log4cxx/xml/domconfigurator.h>

namespace javahost {

namespace {

class NilAppender : public log4cxx::AppenderSkeleton {
public:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {}
  void close() override {}
  bool requiresLayout() const override { return false; }
};

}  // namespace

void configureLogging(const std::string& configPath) {
  if (!configPath.empty()) {
    log4cxx::xml::DOMConfigurator::configure(configPath);
    return;
  }
  log4cxx::BasicConfigurator::configure();
  auto root = log4cxx::Logger::getRootLogger();
  // The basic configuration has just given the root logger a console appender; it must go, leaving
  // only the silent one.
  root->removeAllAppenders();
  root->setLevel(log4cxx::Level::getOff());
  root->addAppender(std::make_shared<NilAppender>());
}

// Shutdown closes the appenders, so call it after the last log message.
void flushLogging() { log4cxx::LogManager::shutdown(); }

}  // namespace javahost
