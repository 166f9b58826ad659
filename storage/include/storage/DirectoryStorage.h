#pragma once

#include <memory>
#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// The directory-tree back end: a storage is a folder, a sub-storage a sub-folder, a stream a file.
// Every change reaches the disk at once; Commit does nothing and Revert fails.
// Streams are opened with the Windows share rule "others may read": any number of read-only openers, or
// one opener with write access and no other, across processes (advisory OFD locks); a conflict fails with
// E_FAIL and LastSystemError() ERROR_SHARING_VIOLATION (32).

// E_FAIL and a null storage unless `path` names an existing folder.
STORAGE_API StorageResult OpenDirectoryStorage(const std::wstring& path, StorageMode mode,
                                               std::unique_ptr<IBaseStorage>& storage);
// Creates the folder (which must not exist; its parent must); E_FAIL otherwise.
STORAGE_API StorageResult CreateDirectoryStorage(const std::wstring& path, StorageMode mode,
                                                 std::unique_ptr<IBaseStorage>& storage);
STORAGE_API bool IsDirectory(const std::wstring& path);

// Windows file rights a directory storage derives from its mode.
constexpr uint32_t GENERIC_READ_ACCESS = 0x80000000u;
constexpr uint32_t GENERIC_WRITE_ACCESS = 0x40000000u;
STORAGE_API uint32_t DirectoryAccess(StorageMode mode);

}  // namespace Storage
