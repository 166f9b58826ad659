/*
 * Passes the message to the base with NoLog, then logs it here if the flag is set.
 */
#include "InternalException.h"

#include <log4cxx/logger.h>

namespace websocket {

InternalException::InternalException(const char* message, bool log) : net::RuntimeException(message, NoLog{}) {
  static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.websocket.InternalException");
  if (log) LOG4CXX_WARN(logger, message);
}

}  // namespace websocket
