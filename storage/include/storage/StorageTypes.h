#pragma once

#include <cstdint>

#include "common/Export.h"

#define STORAGE_API KYR_EXPORT

namespace Storage {

// Open and create modes: a bit set with the values of the Windows structured-storage mode flags, so that
// modes stored or passed by older callers keep their meaning.
using StorageMode = uint32_t;

constexpr StorageMode STGM_READ = 0x0;
constexpr StorageMode STGM_WRITE = 0x1;
constexpr StorageMode STGM_READWRITE = 0x2;
constexpr StorageMode STGM_SHARE_EXCLUSIVE = 0x10;
constexpr StorageMode STGM_SHARE_DENY_WRITE = 0x20;
constexpr StorageMode STGM_CREATE = 0x1000;
constexpr StorageMode STGM_TRANSACTED = 0x10000;
constexpr StorageMode STGM_CONVERT = 0x20000;
constexpr StorageMode STGM_PRIORITY = 0x40000;

// Status codes in the COM manner: negative means failure.
using StorageResult = int32_t;

constexpr StorageResult S_OK = 0;
constexpr StorageResult S_FALSE = 1;
constexpr StorageResult E_FAIL = static_cast<StorageResult>(0x80004005u);
constexpr StorageResult STG_E_FILENOTFOUND = static_cast<StorageResult>(0x80030002u);
constexpr StorageResult STG_E_ACCESSDENIED = static_cast<StorageResult>(0x80030005u);
constexpr StorageResult STG_E_SHAREVIOLATION = static_cast<StorageResult>(0x80030020u);
constexpr StorageResult STG_E_FILEALREADYEXISTS = static_cast<StorageResult>(0x80030050u);

inline bool Succeeded(StorageResult result) { return result >= 0; }
inline bool Failed(StorageResult result) { return result < 0; }

// Longest element name in wide characters; names of this length or more are refused.
constexpr unsigned kMaxElementName = 256;

// Chunk size of every stream copy.
constexpr uint32_t kCopyChunkSize = 65536;

// The Win32 error number of the last failed file-system call of this library on the calling thread
// (ERROR_FILE_NOT_FOUND 2, ERROR_SHARING_VIOLATION 32, ...), kept apart from the status code a storage
// operation returns so that callers reporting E_FAIL can tell the cause. 0 when none was recorded.
STORAGE_API unsigned LastSystemError();
STORAGE_API void SetLastSystemError(unsigned win32Error);
// Records the Win32 counterpart of an errno value.
STORAGE_API void SetLastSystemErrorFromErrno(int error);

}  // namespace Storage
