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

namespace {

constexpr unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

StructuredStorageBackEnd structuredBackEnd;

StorageResult Unavailable(std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  SetLastSystemError(Common::ERROR_NOT_SUPPORTED_);
  return E_FAIL;
}

}  // namespace

void SetStructuredStorageBackEnd(const StructuredStorageBackEnd& backEnd) { structuredBackEnd = backEnd; }

StorageResult StgIsStorageFile(const std::wstring& path) {
  std::string narrow;
  if (!NarrowPath(path, narrow)) return STG_E_FILENOTFOUND;
  const int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return STG_E_FILENOTFOUND;
  unsigned char head[sizeof kCompoundSignature];
  size_t have = 0;
  while (have < sizeof head) {
    const ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  return have == sizeof head && std::memcmp(head, kCompoundSignature, sizeof head) == 0 ? S_OK : S_FALSE;
}

StorageResult OpenStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                        std::unique_ptr<IBaseStorage>& storage) {
  if (structuredBackEnd.open == nullptr) return Unavailable(storage);
  return structuredBackEnd.open(path, mode, storage);
}

StorageResult CreateStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                          std::unique_ptr<IBaseStorage>& storage) {
  if (structuredBackEnd.create == nullptr) return Unavailable(storage);
  return structuredBackEnd.create(path, mode, storage);
}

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
    default: storage.reset(); return E_FAIL;
  }
}

}  // namespace Storage
