/*
 * Formats a failed socket call as text and passes it to the base exception with the NoLog tag.
 */
#include "SocketException.h"

#include <cerrno>

#include "common/SystemError.h"

namespace socketio {

std::string SocketException::describe(const char* call, int error) {
  // The unsigned cast shows an error of -1 as 4294967295.
  return std::string(call) + " failed with error code '" + std::to_string(static_cast<unsigned>(error)) +
         "' : " + Common::errnoText(error);
}

SocketException::SocketException(const char* call) : SocketException(call, errno) {}

SocketException::SocketException(const char* call, int error)
    : InternalException(describe(call, error).c_str(), NoLog{}) {}

}  // namespace socketio
