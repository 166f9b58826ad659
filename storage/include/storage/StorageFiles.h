#pragma once

#include <memory>
#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// What a path holds, as far as storages go.
enum StorageKind : int {
  StorageKindNone = 0,
  StorageKindStructured = 1,  // a compound file
  StorageKindPortable = 2,    // a FileDB portable file, either variant
  StorageKindDirectory = 3,   // a folder
};

// Opens or creates a compound file as a storage; the structured-storage back end provides one.
using StructuredStorageFunction = StorageResult (*)(const std::wstring& path, StorageMode mode,
                                                    std::unique_ptr<IBaseStorage>& storage);
struct StructuredStorageBackEnd {
  StructuredStorageFunction open = nullptr;
  StructuredStorageFunction create = nullptr;
};

// Installs the structured-storage back end for every later call (process-wide; set it at start-up, before
// other threads use storages). Until one is installed, compound files are still recognised, but opening or
// creating one fails with E_FAIL and LastSystemError() ERROR_NOT_SUPPORTED (50).
STORAGE_API void SetStructuredStorageBackEnd(const StructuredStorageBackEnd& backEnd);

// S_OK when the file begins with the compound-file signature, S_FALSE when it does not (or is shorter),
// STG_E_FILENOTFOUND when it cannot be read. Reads only the first eight bytes.
STORAGE_API StorageResult StgIsStorageFile(const std::wstring& path);
STORAGE_API StorageResult OpenStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                                    std::unique_ptr<IBaseStorage>& storage);
STORAGE_API StorageResult CreateStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                                      std::unique_ptr<IBaseStorage>& storage);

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
