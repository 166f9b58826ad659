/*
 * Copies and moves streams and whole storage trees between back ends through the interface
 * operations alone. MoveElementTo tries the name as a stream, then as a storage, copies it under
 * the new name, and afterwards destroys the source of a move or the partial destination of a
 * failure. Storage copies recurse through IBaseStorage::CopyTo, and the bytes of each stream pass
 * through the chunked loop in IBaseStream::CopyTo.
 */
#include "storage/IBaseStorage.h"

#include <algorithm>
#include <vector>

namespace Storage {

namespace {

constexpr StorageMode kOpenSource = STGM_SHARE_EXCLUSIVE;                  // 0x10
constexpr StorageMode kCreateCopy = STGM_SHARE_EXCLUSIVE | STGM_WRITE;      // 0x11
constexpr StorageMode kCreateMovedStorage = STGM_READWRITE;                 // 0x2

// Copies one stream element into `destination` under `newName`, created with `created` set once the
// destination element exists because of this call.
StorageResult CopyStreamElement(IBaseStream& source, IBaseStorage& destination, const std::wstring& newName,
                                bool replaceExisting, bool& created) {
  std::unique_ptr<IBaseStream> target;
  StorageResult result = destination.CreateStream(newName, kCreateCopy, target);
  if (result == STG_E_FILEALREADYEXISTS) {
    if (!replaceExisting) return result;
    // Replacing rather than writing over the old stream, so no bytes of it survive past the copy's end.
    result = destination.DestroyElement(newName);
    if (Failed(result)) return result;
    result = destination.CreateStream(newName, kCreateCopy, target);
  }
  if (Failed(result)) return result;
  // Set only after creation succeeds, so a refused name never leads the caller to destroy an
  // element that was there before.
  created = true;
  uint64_t size = 0;
  result = source.GetSize(size);
  if (Failed(result)) return result;
  return source.CopyTo(target.get(), size);
}

}  // namespace

IBaseStorage::~IBaseStorage() = default;
IBaseStream::~IBaseStream() = default;
IBaseEnumStorages::~IBaseEnumStorages() = default;

bool IBaseStorage::SupportsLargeSize() const { return false; }

// Copies from the current position of both streams without seeking, so callers pass freshly opened
// ones.
StorageResult IBaseStream::CopyTo(IBaseStream* destination, uint64_t count) {
  if (destination == nullptr) return E_FAIL;
  if (count == 0) return S_OK;
  // One buffer of at most a chunk serves the whole copy: 100000 bytes go as 65536 and then 34464.
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(count, kCopyChunkSize)));
  while (count > 0) {
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(count, buffer.size()));
    uint64_t read = 0;
    StorageResult result = Read(buffer.data(), chunk, read);
    if (Failed(result)) return result;
    // A source that ends before count is not an error; the copy is then just shorter.
    if (read == 0) break;
    uint64_t written = 0;
    result = destination->Write(buffer.data(), static_cast<uint32_t>(read), written);
    // A back end may report success for a short write, so the byte counts are compared as well as
    // the result.
    if (written != read) return E_FAIL;
    if (Failed(result)) return result;
    count -= read;
  }
  return S_OK;
}

StorageResult IBaseStorage::CopyTo(IBaseStorage* destination) {
  // Copying into itself would add elements to the storage being enumerated.
  if (destination == nullptr || destination == this) return E_FAIL;
  std::unique_ptr<IBaseEnumStorages> enumerator;
  StorageResult status = EnumElements(enumerator);
  if (Failed(status)) return status;
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  while (enumerator->Next(name, isStream, size) == S_OK) {
    if (isStream) {
      std::unique_ptr<IBaseStream> source;
      status = OpenStream(name, kOpenSource, source);
      if (Failed(status)) break;
      uint64_t streamSize = 0;
      status = source->GetSize(streamSize);
      if (Failed(status)) break;
      std::unique_ptr<IBaseStream> target;
      status = destination->CreateStream(name, kCreateCopy, target);
      if (Failed(status)) break;
      status = source->CopyTo(target.get(), streamSize);
    } else {
      std::unique_ptr<IBaseStorage> source;
      status = OpenStorage(name, kOpenSource, source);
      if (Failed(status)) break;
      std::unique_ptr<IBaseStorage> target;
      status = destination->CreateStorage(name, kCreateCopy, target);
      if (Failed(status)) break;
      status = source->CopyTo(target.get());
    }
    if (Failed(status)) break;
  }
  // For a storage without elements this is still the status of EnumElements.
  return status;
}

StorageResult IBaseStorage::MoveElementTo(const std::wstring& name, IBaseStorage* destination,
                                          const std::wstring& newName, bool copy) {
  if (destination == nullptr) return E_FAIL;
  // A replacing copy could otherwise destroy the very element it is reading.
  if (destination == this && name == newName) return E_FAIL;
  bool created = false;
  StorageResult result;
  {
    // The enclosing block closes the source and target handles before either element is destroyed
    // below.
    std::unique_ptr<IBaseStream> sourceStream;
    result = OpenStream(name, kOpenSource, sourceStream);
    if (Succeeded(result)) {
      result = CopyStreamElement(*sourceStream, *destination, newName, copy, created);
    } else {
      std::unique_ptr<IBaseStorage> sourceStorage;
      // Reached on any failure to open a stream, so for a missing name the caller sees the code
      // from OpenStorage.
      result = OpenStorage(name, kOpenSource, sourceStorage);
      if (Failed(result)) return result;
      std::unique_ptr<IBaseStorage> target;
      result = destination->CreateStorage(newName, kCreateMovedStorage, target);
      if (Succeeded(result)) {
        created = true;
        result = sourceStorage->CopyTo(target.get());
      }
    }
  }
  if (Failed(result)) {
    // Removes only what this call created. The source has not been touched yet, so a failed move
    // loses nothing there.
    if (created) destination->DestroyElement(newName);
    return result;
  }
  if (!copy) DestroyElement(name);
  return result;
}

}  // namespace Storage
