#pragma once

#include <memory>
#include <string>

#include "storage/IBaseStorage.h"
#include "storage/StructuredStorage.h"

namespace Storage {

// What a path holds, as far as storages go.
enum StorageKind : int {
  StorageKindNone = 0,
  StorageKindStructured = 1,  // a compound file
  StorageKindPortable = 2,    // a FileDB portable file, either variant
  StorageKindDirectory = 3,   // a folder
};

// Compound file, then folder, then portable file of either variant.
STORAGE_API StorageKind DetectStorageFileKind(const std::wstring& path);
// Opens the top storage of whatever `path` holds, in the order of DetectStorageFileKind; `kind` (optional)
// receives the kind opened, StorageKindNone on failure.
STORAGE_API StorageResult OpenStorageFileByPath(const std::wstring& path, StorageMode mode,
                                                std::unique_ptr<IBaseStorage>& storage, StorageKind* kind = nullptr);
// Creates a top storage of `kind` (1, 2 or 3); `large` picks the 64-bit portable variant. E_FAIL for any
// other kind.
STORAGE_API StorageResult CreateStorageFileOfKind(const std::wstring& path, StorageMode mode, int kind, bool large,
                                                  std::unique_ptr<IBaseStorage>& storage);

}  // namespace Storage
