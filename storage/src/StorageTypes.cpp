/*
 * Holds the last error code separately for each thread, so that one thread's failure never
 * overwrites another's; errno values are translated before they are stored.
 */
#include "storage/StorageTypes.h"

#include "common/SystemError.h"

namespace Storage {

namespace {
thread_local unsigned lastSystemError = 0;
}

unsigned LastSystemError() { return lastSystemError; }

void SetLastSystemError(unsigned win32Error) { lastSystemError = win32Error; }

void SetLastSystemErrorFromErrno(int error) { lastSystemError = Common::win32ErrorFromErrno(error); }

}  // namespace Storage
