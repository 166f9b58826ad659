/*
 * The NoLog tag selects the base constructor, leaving the log flag to decide whether this class
 * writes a line.
 */
#include "InternalException.h"

#include <log4cxx/logger.h>

namespace tools {

InternalException::InternalException(const char* message, bool log)
    : net::RuntimeException(message, NoLog{}) {
  if (log) {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.tools.InternalException");
    LOG4CXX_WARN(logger, message);
  }
}

}  // namespace tools
