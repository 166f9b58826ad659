#include "LogOutputStream.h"

namespace websocket {

log4cxx::LoggerPtr engineAccessLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.EngineAccess");
  return l;
}

log4cxx::LoggerPtr engineErrorLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.EngineError");
  return l;
}

}  // namespace websocket
