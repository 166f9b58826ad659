#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "storage/IBaseStorage.h"
#include "storage/StorageFiles.h"

namespace Storage {

// Flat storage utility functions. They return a storage, a count or a flag (1 success, 0 failure, -1 where
// stated) and keep one process-wide last-error value, written only by them (StgFailed and where stated):
// read it on the calling thread right after the failing call. Success never clears it.
// Paths of kMaxPath (260) characters or more and element names of kMaxElementName (256) or more are refused
// before any file access, without touching the last error.
// Storages and streams handed out belong to the caller.
// Import, export, copy into a file and compaction write a complete replacement beside what they replace and
// put it in place only when it is whole, synced, in one step: a failure (or a crash) leaves the old element or
// file as it was. A scratch file a crash leaves beside a target goes with the next replacement of that target
// (once untouched for 10 minutes), a scratch stream of a folder with the folder's next
// writable open. A file reached through a symbolic link is replaced where the link points, keeping its mode;
// a file with other hard links is refused (last error ERROR_NOT_SUPPORTED).

// 0 for a non-negative status; else records it (or, for E_FAIL, the system error behind it when one was
// recorded) as the last error and returns 1.
STORAGE_API int StgFailed(StorageResult status);
STORAGE_API int32_t* StgGetLastError();
STORAGE_API bool StgLastErrorIsFileNotFound();

STORAGE_API bool StgGetStorageFileKind(const std::wstring& path, StorageKind& kind);
STORAGE_API bool StgIsKnownStorageFile(const std::wstring& path);

STORAGE_API std::unique_ptr<IBaseStorage> StgOpenStorageFile(const std::wstring& path, StorageMode mode);
STORAGE_API std::unique_ptr<IBaseStorage> StgOpenStorageExclusive(const std::wstring& path, bool transacted);
STORAGE_API std::unique_ptr<IBaseStorage> StgOpenStorageReadShared(const std::wstring& path);
STORAGE_API std::unique_ptr<IBaseStorage> StgOpenStorageWriteShared(const std::wstring& path, bool transacted);
STORAGE_API std::unique_ptr<IBaseStorage> StgOpenStorageForReading(const std::wstring& path);
// Read-only portable storage over `input`, which must outlive it.
STORAGE_API std::unique_ptr<IBaseStorage> StgOpenStorageOnStream(std::istream& input);
// kindIndex: 0 compound file, 1 portable, 2 folder.
STORAGE_API std::unique_ptr<IBaseStorage> StgCreateStorageFile(const std::wstring& path, bool transacted,
                                                               int kindIndex, bool large);

STORAGE_API int StgCloseStorage(std::unique_ptr<IBaseStorage> storage);
STORAGE_API int StgCloseStorage(std::unique_ptr<IBaseStream> stream);
STORAGE_API void StgCloseObject(std::unique_ptr<IBaseStorage> storage);
STORAGE_API void StgCloseObject(std::unique_ptr<IBaseStream> stream);

STORAGE_API int StgCommitOrRevert(IBaseStorage* storage, int commit);
STORAGE_API int StgCopyStorage(IBaseStorage* source, IBaseStorage* destination);
STORAGE_API std::unique_ptr<IBaseStorage> StgCreateSubStorage(IBaseStorage* storage, const std::wstring& name);
// accessCode 16 or 48: read/write; 80: read/write transacted; any other: read.
STORAGE_API std::unique_ptr<IBaseStorage> StgOpenSubStorage(IBaseStorage* storage, const std::wstring& name,
                                                            int accessCode);
// With missingIsFailure 0 a missing element counts as destroyed. -1 for a null storage or a long name.
STORAGE_API int StgDestroyElement(IBaseStorage* storage, const std::wstring& name, int missingIsFailure);
// With missingSourceIsFailure 0 a missing source makes the target absent instead (its removal is the move).
STORAGE_API int StgMoveElement(IBaseStorage* source, const std::wstring& name, IBaseStorage* destination,
                               const std::wstring& newName, int copy, int missingSourceIsFailure);

// Called for each element with a non-empty name; a non-zero result stops the walk and is returned.
using StgElementCallback = int (*)(IBaseStorage* storage, const std::wstring& name, uint64_t size, int isStorage,
                                   void* user);
// 0 when every element was visited; -1 when the enumeration could not start.
STORAGE_API int StgEnumElements(IBaseStorage* storage, StgElementCallback callback, void* user);
// Names compared without regard to case: 1 found, 0 not, -1 enumeration failed.
STORAGE_API int StgElementExists(IBaseStorage* storage, const std::wstring& name);
STORAGE_API int StgDestroyAllElements(IBaseStorage* storage);
STORAGE_API int StgGetElementTime(IBaseStorage* storage, const std::wstring& name, int64_t& seconds);

// Elements (sub-storages included, at every depth) of the storage file at `path`; the bytes of all its
// streams and the file's size. 0 for a file of 4095 bytes or less and for anything that does not open.
STORAGE_API uint32_t StgCountElements(const std::wstring& path, uint64_t* streamBytes, uint64_t* fileSize);
// Copies the storage file at `source` into a new storage file of `kind` (1, 2 or 3) at `destination`.
STORAGE_API int StgCopyStorageFile(const std::wstring& source, const std::wstring& destination, int kind);
// Rewrites the storage file at `path` without its free space, keeping its kind and variant. A folder has
// nothing to compact (1).
STORAGE_API int StgCompactStorageFile(const std::wstring& path);

STORAGE_API int StgImportFile(IBaseStorage* storage, const std::wstring& streamName, const std::wstring& filePath);
// Gzip data at `level` (1-9; anything else the default); an empty file gives an empty, uncompressed stream.
STORAGE_API int StgImportFileCompressed(IBaseStorage* storage, const std::wstring& streamName,
                                        const std::wstring& filePath, int level);
STORAGE_API int StgExportFile(IBaseStorage* storage, const std::wstring& streamName, const std::wstring& filePath);
// A stream that is not gzip data is exported unchanged; damaged gzip data fails the export.
STORAGE_API int StgExportFileDecompressed(IBaseStorage* storage, const std::wstring& streamName,
                                          const std::wstring& filePath);

}  // namespace Storage
