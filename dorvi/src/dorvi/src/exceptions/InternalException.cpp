/*
 * Constructs InternalException through the silent path of RuntimeException, so that logging is
 * decided here and goes to this class's own logger name.
 */
#include "DORVI/Exception.h"

#include <log4cxx/logger.h>

namespace DORVI {

namespace {
const char* const loggerName = "DORVI.Exceptions.Core.InternalException";
const log4cxx::LoggerPtr internalExceptionLogger = log4cxx::Logger::getLogger(loggerName);
}  // namespace

InternalException::InternalException(const char* text, bool log) : RuntimeException(Silent{}, text) {
  // Logging comes after the base is built, and with log false this constructor reports nothing.
  if (log) logOnce(loggerName);
}

InternalException::InternalException(Silent, const char* text) : RuntimeException(Silent{}, text) {}
InternalException::InternalException(const InternalException& other) = default;
InternalException& InternalException::operator=(const InternalException& other) = default;
InternalException::~InternalException() = default;

}  // namespace DORVI
