#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/StorageTypes.h"

namespace Storage {

class IBaseStream;
class IBaseEnumStorages;

// A compound storage: a named tree of sub-storages and streams, kept by one of the back ends.
//
// Ownership: every object handed out through an out parameter belongs to the caller; it must be
// destroyed before the storage it came from. Out parameters are reset before any failure.
// Threads: no object is safe for concurrent use; a storage tree is used by one thread at a time.
// Failure: every operation returns a status code; none throws.
//
// Element names are single names (no path separators); a back end refuses names that could leave its
// storage. Names of kMaxElementName characters or more are refused.
class STORAGE_API IBaseStorage {
public:
  IBaseStorage() = default;
  IBaseStorage(const IBaseStorage&) = delete;
  IBaseStorage& operator=(const IBaseStorage&) = delete;
  virtual ~IBaseStorage();

  virtual StorageResult OpenStream(const std::wstring& name, StorageMode mode,
                                   std::unique_ptr<IBaseStream>& stream) = 0;
  virtual StorageResult CreateStream(const std::wstring& name, StorageMode mode,
                                     std::unique_ptr<IBaseStream>& stream) = 0;
  virtual StorageResult OpenStorage(const std::wstring& name, StorageMode mode,
                                    std::unique_ptr<IBaseStorage>& storage) = 0;
  virtual StorageResult CreateStorage(const std::wstring& name, StorageMode mode,
                                      std::unique_ptr<IBaseStorage>& storage) = 0;
  virtual StorageResult Commit() = 0;
  virtual StorageResult Revert() = 0;

  // Moves (copy == false) or copies (copy == true) one element into `destination` under `newName`.
  // The shared form works between any two back ends: a stream is copied in 64 KiB chunks, a storage
  // recursively. A move destroys the source only after a complete copy. On failure the destination
  // element that this call created or began to overwrite is destroyed; an existing destination stream
  // is refused for a move (STG_E_FILEALREADYEXISTS where the destination reports it) and replaced for a
  // copy. Moving or copying an element onto itself fails with E_FAIL and changes nothing.
  virtual StorageResult MoveElementTo(const std::wstring& name, IBaseStorage* destination,
                                      const std::wstring& newName, bool copy);

  // Copies every element of this storage into `destination` (recursively). Returns the first failure,
  // or the status of the last element copied (of EnumElements for an empty storage).
  virtual StorageResult CopyTo(IBaseStorage* destination);

  virtual StorageResult DestroyElement(const std::wstring& name) = 0;
  virtual StorageResult EnumElements(std::unique_ptr<IBaseEnumStorages>& enumerator) = 0;

  // Whether streams past 4 GiB can be kept.
  virtual bool SupportsLargeSize() const;
};

// A byte stream of a storage. Sizes and positions are 64-bit throughout.
class STORAGE_API IBaseStream {
public:
  IBaseStream() = default;
  IBaseStream(const IBaseStream&) = delete;
  IBaseStream& operator=(const IBaseStream&) = delete;
  virtual ~IBaseStream();

  virtual StorageResult Read(void* buffer, uint32_t count, uint64_t& read) = 0;
  virtual StorageResult Write(const void* buffer, uint32_t count, uint64_t& written) = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual StorageResult Seek(int64_t offset, int origin) = 0;
  virtual StorageResult Tell(uint64_t& position) = 0;

  // Copies `count` bytes (fewer at the end of data) from the current position of this stream to the
  // current position of `destination` in 64 KiB chunks. A failing read fails the copy with the read's
  // code; a destination that accepts fewer bytes than offered gives E_FAIL.
  virtual StorageResult CopyTo(IBaseStream* destination, uint64_t count);

  virtual StorageResult GetSize(uint64_t& size) = 0;
  // Last modification, in seconds since 1970-01-01 00:00:00 UTC.
  virtual StorageResult GetModificationTime(int64_t& seconds) = 0;
};

// Lists the elements of a storage once each, in the back end's order; borrows the storage.
class STORAGE_API IBaseEnumStorages {
public:
  IBaseEnumStorages() = default;
  IBaseEnumStorages(const IBaseEnumStorages&) = delete;
  IBaseEnumStorages& operator=(const IBaseEnumStorages&) = delete;
  virtual ~IBaseEnumStorages();

  // S_OK and the element's name, kind and (for a stream) size; a non-zero code when no element is left.
  virtual StorageResult Next(std::wstring& name, bool& isStream, uint64_t& size) = 0;
};

}  // namespace Storage
