/*
 * Carries a numeric error code beside the exception text, given as narrow or wide characters. Both
 * constructors pass the text silently to Exception, store the code and then log under this class's
 * logger name only if asked.
 */
#include "DORVI/Exception.h"

#include <log4cxx/logger.h>

namespace DORVI {

namespace {
const char* const userExceptionLoggerName = "DORVI.Exceptions.UserException";
const log4cxx::LoggerPtr userExceptionLogger = log4cxx::Logger::getLogger(userExceptionLoggerName);
}  // namespace

// The code is copied, so the int passed in need not outlive the call.
UserException::UserException(const int& errorCode, const char* text, bool log)
    : Exception(Silent{}, text), errorCode_(errorCode) {
  if (log) logOnce(userExceptionLoggerName);
}

UserException::UserException(const int& errorCode, const wchar_t* text, bool log)
    : Exception(Silent{}, text), errorCode_(errorCode) {
  if (log) logOnce(userExceptionLoggerName);
}

UserException::UserException(const UserException& other) = default;
UserException& UserException::operator=(const UserException& other) = default;
UserException::~UserException() = default;

int UserException::getErrorCode() const { return errorCode_; }

}  // namespace DORVI
