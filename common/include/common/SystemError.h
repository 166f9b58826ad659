#pragma once

#include <string>

#include "common/Export.h"

namespace Common {

// Win32 error numbers that the system reports where the Windows build showed them.
enum Win32Error : unsigned {
  ERROR_SUCCESS_ = 0,
  ERROR_INVALID_FUNCTION_ = 1,
  ERROR_FILE_NOT_FOUND_ = 2,
  ERROR_PATH_NOT_FOUND_ = 3,
  ERROR_TOO_MANY_OPEN_FILES_ = 4,
  ERROR_ACCESS_DENIED_ = 5,
  ERROR_INVALID_HANDLE_ = 6,
  ERROR_NOT_ENOUGH_MEMORY_ = 8,
  ERROR_WRITE_PROTECT_ = 19,
  ERROR_NOT_READY_ = 21,
  ERROR_GEN_FAILURE_ = 31,
  ERROR_SHARING_VIOLATION_ = 32,
  ERROR_LOCK_VIOLATION_ = 33,
  ERROR_HANDLE_EOF_ = 38,
  ERROR_NOT_SUPPORTED_ = 50,
  ERROR_FILE_EXISTS_ = 80,
  ERROR_INVALID_PARAMETER_ = 87,
  ERROR_BROKEN_PIPE_ = 109,
  ERROR_DISK_FULL_ = 112,
  ERROR_DIR_NOT_EMPTY_ = 145,
  ERROR_BUSY_ = 170,
  ERROR_ALREADY_EXISTS_ = 183,
  ERROR_FILENAME_EXCED_RANGE_ = 206,
  ERROR_DIRECTORY_ = 267,
  ERROR_NOT_SAME_DEVICE_ = 17,
  ERROR_IO_DEVICE_ = 1117,
  ERROR_CANT_RESOLVE_FILENAME_ = 1921,
};

// The Win32 number for an errno value; ERROR_GEN_FAILURE_ for numbers without a counterpart.
COMMON_API unsigned win32ErrorFromErrno(int error);
// The system's English text for a Win32 number of the table ("The system cannot find the file
// specified."), or "Unknown error <n>".
COMMON_API std::string win32ErrorText(unsigned code);
// The C library's text for an errno value (thread-safe strerror).
COMMON_API std::string errnoText(int error);

}  // namespace Common
