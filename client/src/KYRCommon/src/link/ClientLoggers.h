#pragma once

// The loggers several of the client's files write to as one: the client instance's (the link writes its
// lines there too) and the library's exports'. A deployment's logging configuration selects them by name.

#include <log4cxx/logger.h>

namespace velmokyr {
namespace client {

inline log4cxx::LoggerPtr instanceLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.DLLInstanceData");
  return l;
}

inline log4cxx::LoggerPtr libraryLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library");
  return l;
}

}  // namespace client
}  // namespace velmokyr
