#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// The portable back end: a tree of storages and streams kept in one FileDB database file, in a 32-bit variant
// (streams up to 4 GiB - 1) and a 64-bit one. Element names have at most 31 characters and 31 bytes in UTF-8;
// they are matched without regard to case through a fixed fold that does not depend on the locale, and kept in
// the case they were given.
//
// Ownership: the top storage owns the open file; releasing it closes the file without committing. Sub-storages,
// streams and enumerators may outlive it safely: their operations then fail. Changes are written when made;
// with STGM_TRANSACTED they reach the file only at Commit of the top storage, and Revert drops them.
// Threads: one file with everything opened from it is used by one thread at a time.
// Modes: STGM_READWRITE opens for reading and writing, otherwise STGM_WRITE for writing (a storage opened so
// is opened for reading and writing, since a write-only open would drop its directory), otherwise for
// reading. Creating, destroying or moving in a storage opened for reading gives STG_E_ACCESSDENIED.

// Creates (or replaces) the file at `path`: 64-bit or 32-bit variant.
STORAGE_API StorageResult CreatePortableStorage(const std::wstring& path, StorageMode mode, bool large,
                                                std::unique_ptr<IBaseStorage>& storage);
// Opens an existing portable file of either variant (the 32-bit one is tried first). A file that is not a
// portable file, or a missing one, gives E_FAIL and is left as it was.
STORAGE_API StorageResult OpenPortableStorage(const std::wstring& path, StorageMode mode,
                                              std::unique_ptr<IBaseStorage>& storage);
STORAGE_API bool IsPortableStorageFile(const std::wstring& path);
// Read-only, over a stream that must outlive the storage and everything opened from it.
STORAGE_API StorageResult OpenPortableStorageOnStream(std::istream& input, std::unique_ptr<IBaseStorage>& storage);

}  // namespace Storage
