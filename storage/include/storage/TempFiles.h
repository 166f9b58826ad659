#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "storage/StorageTypes.h"

namespace Storage {

// The library's per-user temporary folder, with a trailing "/": "Velmo-<uid>/" under the system
// temporary path ($TMPDIR when absolute, else /tmp), created owner-only (0700) on first use and accepted
// only when it is a real folder owned by this user with no access for others. When it cannot be had,
// the system temporary path itself is used (and never cleaned).
// The first call per process cleans the folder when it existed already (see CleanupVelmoTempFolder).
// Thread-safe.
STORAGE_API std::wstring VelmoTempFolder();

// Deletes the files "vel*" in the per-user folder (never elsewhere) whose last write lies more than 7
// whole days back (UTC), and the transaction logs that no live process holds; sub-folders stay. 0 when the folder was cleaned, 1 when it could not be.
// Does not change the current directory.
STORAGE_API int CleanupVelmoTempFolder();

// The system temporary path with a trailing "/".
STORAGE_API std::wstring SystemTempPath();

// Forms folder + up to 3 prefix characters + the number in upper-case hexadecimal + ".TMP". With
// `unique` 0 it picks a free number and creates the file empty and exclusively (0600, no link followed),
// returning the number used; 0 when no file could be created.
STORAGE_API unsigned GetTempFileName(const std::wstring& folder, const std::wstring& prefix, unsigned unique,
                                     std::wstring& path);

// GetTempFileName in the system temporary path, prefix "vel" when none is given.
STORAGE_API unsigned TempFileName(std::wstring& path, const wchar_t* prefix, unsigned unique);
// Creates a new empty file in the system temporary path and returns its number (0 on failure, or when the
// name has `capacity` characters or more; `path` is then empty).
STORAGE_API unsigned UniqueTempFileName(const wchar_t* prefix, std::wstring& path, size_t capacity);

// Deletes a file, read-only or not. True when it is gone.
STORAGE_API bool RemoveFileForced(const std::wstring& path);
// Deletes a folder with everything in it, without following symbolic links. True when it is gone.
STORAGE_API bool RemoveFolderTree(const std::wstring& path);

// A counted handle on a temporary file or folder in VelmoTempFolder() that disappears with its last
// handle. Copies share one record. Threads: a record is used from one thread at a time.
class STORAGE_API TempFileRef {
public:
  explicit TempFileRef(bool createNow = false);
  TempFileRef(const std::wstring& prefix, bool folder, bool createNow);
  explicit TempFileRef(const std::wstring& prefix);
  // Keeps a literal prefix from choosing the bool constructor.
  explicit TempFileRef(const wchar_t* prefix) : TempFileRef(std::wstring(prefix)) {}
  TempFileRef(const TempFileRef& other);
  TempFileRef& operator=(const TempFileRef& other);
  ~TempFileRef();

  // True when a file or folder exists afterwards; a given prefix replaces the stored one.
  bool create(const wchar_t* prefix = nullptr);
  bool isValid() const;
  // The file's or folder's path; empty when there is none.
  std::wstring path() const;
  // Keeps the file or folder on disk when the handle goes; returns its path.
  std::wstring detach();
  // Removes the file or folder now. False when it could not be removed: the handle then keeps it, so a
  // later remove or release tries again.
  bool remove();
  // Drops this handle's share; the last one removes the file or folder. The handle becomes null.
  void release();

  // Number of handles sharing the record (0 for a null handle).
  int32_t useCount() const;

private:
  struct Record;
  Record* record_;
};

}  // namespace Storage
