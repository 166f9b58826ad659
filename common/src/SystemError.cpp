/*
 * Translates POSIX errno values into Win32 error codes, and turns either kind of number into
 * readable text. The first two functions chain: ENOENT becomes ERROR_FILE_NOT_FOUND_, which
 * win32ErrorText then words as "The system cannot find the file specified." errnoText stands apart
 * and takes the untranslated errno value. None of them reads errno itself, so a caller has to save
 * it before another library call overwrites it.
 */
#include "common/SystemError.h"

#include <cerrno>
#include <cstring>

namespace Common {

// The mapping is many-to-one and cannot be undone: EACCES, EPERM and EISDIR all come back as
// ERROR_ACCESS_DENIED_. Keep the errno value if the exact cause still matters.
unsigned win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS_;
    case ENOENT: return ERROR_FILE_NOT_FOUND_;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND_;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES_;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED_;
    case EBADF: return ERROR_INVALID_HANDLE_;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY_;
    case EROFS: return ERROR_WRITE_PROTECT_;
    case EXDEV: return ERROR_NOT_SAME_DEVICE_;
    // On Linux EAGAIN has the same value, so it lands here too; a separate case for it would be a
    // duplicate label and not compile.
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION_;
    case EDEADLK: return ERROR_LOCK_VIOLATION_;
    case ENOTSUP: return ERROR_NOT_SUPPORTED_;
    case EEXIST: return ERROR_FILE_EXISTS_;
    case EINVAL: return ERROR_INVALID_PARAMETER_;
    case EPIPE: return ERROR_BROKEN_PIPE_;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL_;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY_;
    case EBUSY: return ERROR_BUSY_;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE_;
    case EIO: return ERROR_IO_DEVICE_;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME_;
    // An errno without a case still comes back as a failure, not as success.
    default: return ERROR_GEN_FAILURE_;
  }
}

// Also words codes that win32ErrorFromErrno does not produce, such as ERROR_NOT_READY_ and
// ERROR_HANDLE_EOF_, for callers that hold a Win32 code from elsewhere.
std::string win32ErrorText(unsigned code) {
  switch (code) {
    case ERROR_SUCCESS_: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION_: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND_: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND_: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES_: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED_: return "Access is denied.";
    case ERROR_INVALID_HANDLE_: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY_: return "Not enough memory resources are available to process this command.";
    case ERROR_WRITE_PROTECT_: return "The media is write protected.";
    case ERROR_NOT_READY_: return "The device is not ready.";
    case ERROR_NOT_SAME_DEVICE_: return "The system cannot move the file to a different disk drive.";
    case ERROR_GEN_FAILURE_: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION_:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION_:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF_: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED_: return "The request is not supported.";
    case ERROR_FILE_EXISTS_: return "The file exists.";
    case ERROR_INVALID_PARAMETER_: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE_: return "The pipe has been ended.";
    case ERROR_DISK_FULL_: return "There is not enough space on the disk.";
    case ERROR_DIR_NOT_EMPTY_: return "The directory is not empty.";
    case ERROR_BUSY_: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS_: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE_: return "The filename or extension is too long.";
    case ERROR_DIRECTORY_: return "The directory name is invalid.";
    case ERROR_IO_DEVICE_: return "The request could not be performed because of an I/O device error.";
    case ERROR_CANT_RESOLVE_FILENAME_: return "The name of the file cannot be resolved by the system.";
    // The number is kept in decimal, so an unlisted code can still be looked up.
    default: return "Unknown error " + std::to_string(code);
  }
}

// The returned std::string copies the text before buf goes out of scope, so no pointer into the
// stack escapes.
std::string errnoText(int error) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(error, buf, sizeof buf);
}

}  // namespace Common
