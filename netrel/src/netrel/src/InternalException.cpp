/*
 * Gives the base its NoLog tag and leaves logging to the flag, under this class's own logger.
 */
#include "InternalException.h"

#include <log4cxx/logger.h>

namespace net {

InternalException::InternalException(const char* message, bool log) : RuntimeException(message, NoLog{}) {
  static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.net.InternalException");
  if (log) LOG4CXX_WARN(logger, message);
}

}  // namespace net
