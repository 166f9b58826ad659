/*
 * Passes the message to the NoLog constructor, then logs it here only when `log` is set.
 */
#include "InternalException.h"

#include <log4cxx/logger.h>

namespace socketio {

InternalException::InternalException(const char* message, bool log) : InternalException(message, NoLog{}) {
  static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.socketio.InternalException");
  if (log) LOG4CXX_WARN(logger, message);
}

}  // namespace socketio
