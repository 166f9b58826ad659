#include "program/Loggers.h"

const log4cxx::LoggerPtr& sessionLogger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(SessionLoggerNames::VelmoKyrSession);
  return logger;
}

namespace {
// Taken with the program's static objects, so that a configuration finds the logger from the start.
const log4cxx::LoggerPtr& takenAtStart = sessionLogger();
}  // namespace
