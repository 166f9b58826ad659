/*
 * Routes storage calls to one of three back ends: structured files, directories and portable
 * files. Opening and detection look at what is on disk, testing in the same order, while creation
 * follows the kind its caller asks for. A back end hands the object over through `storage`, and
 * its result is returned unchanged.
 */
#include "storage/StorageFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PathText.h"
#include "common/SystemError.h"
#include "storage/DirectoryStorage.h"
#include "storage/PortableStorage.h"

namespace Storage {

StorageKind DetectStorageFileKind(const std::wstring& path) {
  if (StgIsStorageFile(path) == S_OK) return StorageKindStructured;
  if (IsDirectory(path)) return StorageKindDirectory;
  if (IsPortableStorageFile(path)) return StorageKindPortable;
  return StorageKindNone;
}

StorageResult OpenStorageFileByPath(const std::wstring& path, StorageMode mode, std::unique_ptr<IBaseStorage>& storage,
                                    StorageKind* kind) {
  StorageResult result;
  StorageKind opened;
  if (StgIsStorageFile(path) == S_OK) {
    result = OpenStructuredStorageFile(path, mode, storage);
    opened = StorageKindStructured;
  } else if (IsDirectory(path)) {
    result = OpenDirectoryStorage(path, mode, storage);
    opened = StorageKindDirectory;
  } else {
    // Whatever is neither structured nor a directory goes to the portable back end without a test,
    // so a missing or foreign file gets its result from there.
    result = OpenPortableStorage(path, mode, storage);
    opened = StorageKindPortable;
  }
  if (Failed(result)) opened = StorageKindNone;
  if (kind != nullptr) *kind = opened;
  return result;
}

StorageResult CreateStorageFileOfKind(const std::wstring& path, StorageMode mode, int kind, bool large,
                                      std::unique_ptr<IBaseStorage>& storage) {
  switch (kind) {
    case StorageKindStructured: return CreateStructuredStorageFile(path, mode, storage);
    case StorageKindPortable: return CreatePortableStorage(path, mode, large, storage);
    case StorageKindDirectory: return CreateDirectoryStorage(path, mode, storage);
    // An unknown kind also clears `storage`, so an object the caller passed in does not survive
    // the failure.
    default: storage.reset(); return E_FAIL;
  }
}

}  // namespace Storage
