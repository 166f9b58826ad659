/*
 * Builds the exception with the base's NoLog tag, leaving logging to the flag checked in the body.
 */
#include "InternalException.h"

#include <log4cxx/logger.h>

namespace ssl {

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, NoLog{}) {
  if (log) {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.ssl.InternalException");
    LOG4CXX_WARN(logger, message);
  }
}

}  // namespace ssl
