/*
 * Gives callers a flat interface over storage objects: opening, copying and compacting them,
 * handling their elements, and moving files in and out of their streams. The usual call checks its
 * arguments, clears the system error, runs a back end and hands the result to StgFailed, which
 * turns a failure into a value in the shared `lastError`. An imported stream is built in a scratch
 * element and an exported file in a ReplacementFile, so the old content stays until the new one is
 * complete. An argument refused for its length leaves `lastError` as it was.
 */
#include "storage/StorageUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>
#include <vector>

#include "PathText.h"
#include "ReplaceFile.h"
#include "ScratchElements.h"
#include "dirtree/IFSStorage.h"
#include "portable/IPortableStorage.h"
#include "common/SystemError.h"
#include "storage/FileUtils.h"
#include "storage/GzFile.h"
#include "storage/PortableStorage.h"

namespace Storage {

namespace {

// Holds either a negative StorageResult or a system error code. Success does not clear it, so it
// means something only right after a call that reported failure.
int32_t lastError = 0;

// STGM_READ is 0, so a mode that names only a sharing flag opens for reading.
constexpr StorageMode kReadExclusive = STGM_SHARE_EXCLUSIVE;                                // 0x10
constexpr StorageMode kReadWriteExclusive = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;          // 0x12
constexpr StorageMode kReadDenyWrite = STGM_SHARE_DENY_WRITE;                               // 0x20
constexpr StorageMode kReadWriteDenyWrite = STGM_SHARE_DENY_WRITE | STGM_READWRITE;         // 0x22
constexpr StorageMode kCreateWrite = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE;       // 0x1011
constexpr StorageMode kCreateReadWrite = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;  // 0x1012

constexpr size_t kImportPiece = 512;
constexpr size_t kCompressedImportPiece = 1024;
constexpr size_t kExportPiece = 512;
constexpr unsigned kDecompressedExportPiece = 2048;
// StgCountElements does not try to open anything smaller than this.
constexpr uint64_t kSmallestStorageFile = 4096;

// The bound itself is already too long: a path of exactly kMaxPath characters is refused. The
// length is counted in wide characters, before any conversion to the system's narrow form.
bool PathTooLong(const std::wstring& path) { return path.size() >= kMaxPath; }
bool NameTooLong(const std::wstring& name) { return name.size() >= kMaxElementName; }

// A system error left over from an earlier call must not be taken for the cause of the next failure.
void FreshSystemError() { SetLastSystemError(0); }

// For failures of system calls made here, which have no StorageResult: the errno is stored as its
// Win32 equivalent, without going through StgFailed.
void RecordErrno(int error) { lastError = static_cast<int32_t>(Common::win32ErrorFromErrno(error)); }

// The shared body of the openers by path, which differ only in `mode`. The kind of storage is
// found from what is on disk, and null means failure.
std::unique_ptr<IBaseStorage> OpenByPath(const std::wstring& path, StorageMode mode) {
  if (PathTooLong(path)) return nullptr;
  FreshSystemError();
  std::unique_ptr<IBaseStorage> storage;
  if (StgFailed(OpenStorageFileByPath(path, mode, storage))) return nullptr;
  return storage;
}

// Puts the whole stream `scratch` in the place of `name`. A folder does it in one rename and a portable file in
// one change of the entry; the other back ends keep every change in memory until their commit writes the file
// whole, so there the old element may go first.
StorageResult PutInPlace(IBaseStorage& storage, const std::wstring& scratch, const std::wstring& name) {
  if (auto* folder = dynamic_cast<IFSStorage*>(&storage)) return folder->ReplaceStream(scratch, name);
  if (auto* narrow = dynamic_cast<IPortableStorage<uint32_t>*>(&storage)) return narrow->ReplaceStream(scratch, name);
  if (auto* wide = dynamic_cast<IPortableStorage<uint64_t>*>(&storage)) return wide->ReplaceStream(scratch, name);
  // The plain move comes first, as it is enough when `name` is not there yet. Only after it fails
  // is the old element destroyed and the move tried once more.
  StorageResult result = storage.MoveElementTo(scratch, &storage, name, false);
  if (Succeeded(result)) return result;
  const StorageResult destroyed = storage.DestroyElement(name);
  // A failed destroy matters only if `name` may still be there. StgElementExists gives 1 for
  // present and -1 when the elements cannot be listed, and both stop the replacement here; 0 lets
  // the second move go ahead.
  if (Failed(destroyed) && destroyed != STG_E_FILENOTFOUND && StgElementExists(&storage, name) != 0) return destroyed;
  return storage.MoveElementTo(scratch, &storage, name, false);
}

// Fills a new stream under a scratch name with `fill` and then puts it in the place of `name`, so that an
// existing `name` is replaced only by a complete stream. 1 or 0 (fails).
template <class Fill>
int ReplaceStream(IBaseStorage& storage, const std::wstring& name, Fill fill) {
  // `fill` must have released its stream when it returns, because the scratch element is moved or
  // destroyed straight afterwards. The fills here do so by keeping the stream in a local or
  // closing it themselves.
  const std::wstring scratch = NewScratchElementName();
  // Clears away an element that happens to have the scratch name. Normally there is none, so the
  // result is ignored.
  storage.DestroyElement(scratch);
  StorageResult result = fill(scratch);
  if (Succeeded(result)) result = PutInPlace(storage, scratch, name);
  if (Failed(result)) {
    storage.DestroyElement(scratch);
    // Called only to record the cause: a fill that returns E_FAIL after setting the system error
    // gets that error into `lastError`.
    StgFailed(result);
    return 0;
  }
  return 1;
}

// The system descriptor of a file to import; -1 (last error set) when it cannot be opened.
int OpenForImport(const std::wstring& path) {
  std::string narrow;
  if (!NarrowPath(path, narrow)) {
    RecordErrno(EINVAL);
    return -1;
  }
  // O_NOCTTY keeps a terminal device named as the import file from becoming the controlling
  // terminal of the process.
  const int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    RecordErrno(errno);
    return -1;
  }
  struct stat st;
  // Opening a directory for reading succeeds, so the type has to be checked afterwards. Asking the
  // descriptor rather than the path makes sure the answer is about the file that was opened.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    RecordErrno(S_ISDIR(st.st_mode) ? EISDIR : errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to `count` bytes, retrying interruptions; -1 on an error.
ssize_t ReadSome(int fd, void* buffer, size_t count) {
  // 0 means the end of the file. A count below the one asked for does not, as pipes and some
  // special files deliver less at a time, so callers read on until they get 0.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Closes the descriptor at the end of the scope. A value of -1 is accepted and ignored, so the
// result of OpenForImport can be stored first and checked after.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A replacement beside `filePath`, recorded in the last error when it cannot be made.
bool CreateReplacement(ReplacementFile& file, const std::wstring& filePath, const char* prefix, std::string& target) {
  // `target` receives the path as the caller gave it, with symbolic links unresolved. That suits
  // the later ModeOf(target), whose stat follows links to the same file that ReplacementFile
  // resolves for itself.
  if (!NarrowPath(filePath, target)) {
    RecordErrno(EINVAL);
    return false;
  }
  if (!file.create(target, prefix)) {
    RecordErrno(errno);
    return false;
  }
  return true;
}

int EnumCount(IBaseStorage* storage, const std::wstring& name, uint64_t size, int isStorage, void* user);

// The running totals of one StgCountElements walk. `elements` includes sub-storages as well as
// streams, `bytes` covers streams only, and `depth` is the current nesting level, not the deepest
// one reached.
struct Counts {
  uint32_t elements = 0;
  uint64_t bytes = 0;
  unsigned depth = 0;
};

// Works as the callback of StgEnumElements and calls it again for each sub-storage it can open,
// with the same Counts. A root holding a 100-byte stream and a sub-storage with one 50-byte stream
// gives 3 elements and 150 bytes. It returns 0 throughout, since another value would end the walk.
int EnumCount(IBaseStorage* storage, const std::wstring& name, uint64_t size, int isStorage, void* user) {
  auto& counts = *static_cast<Counts*>(user);
  ++counts.elements;
  if (!isStorage) {
    // Not every back end's enumerator knows the size of a stream; the stream itself does.
    std::unique_ptr<IBaseStream> stream;
    uint64_t real = 0;
    // If the stream cannot be opened or asked, the size reported by the enumerator stands.
    if (Succeeded(storage->OpenStream(name, kReadExclusive, stream)) && Succeeded(stream->GetSize(real))) size = real;
    counts.bytes += size;
    return 0;
  }
  // Bounds the recursion: a sub-storage found at level 256 is still counted, but its contents are
  // not.
  if (counts.depth >= 256) return 0;
  // Access code 1 gives the exclusive read mode. A child that cannot be opened stays counted as
  // one element and the walk goes on.
  auto child = StgOpenSubStorage(storage, name, 1);
  if (child) {
    ++counts.depth;
    StgEnumElements(child.get(), EnumCount, user);
    --counts.depth;
  }
  return 0;
}

}  // namespace

// Returns 1 for a failure and 0 otherwise; positive results count as success. E_FAIL says nothing
// about the cause, so a pending system error is recorded instead: E_FAIL with system error 5
// leaves 5, while E_FAIL with system error 0 leaves E_FAIL. This works only if the system error
// was cleared before the operation, hence the FreshSystemError calls.
int StgFailed(StorageResult status) {
  if (status >= 0) return 0;
  if (status == E_FAIL && LastSystemError() != 0) {
    lastError = static_cast<int32_t>(LastSystemError());
  } else {
    lastError = status;
  }
  return 1;
}

// Points at the variable itself, so the value seen through it changes with later failures, and a
// caller can reset it by writing there.
int32_t* StgGetLastError() { return &lastError; }

bool StgLastErrorIsFileNotFound() { return lastError == STG_E_FILENOTFOUND; }

// `kind` is written only when true is returned. This only looks at the file and does not leave a
// storage open.
bool StgGetStorageFileKind(const std::wstring& path, StorageKind& kind) {
  if (PathTooLong(path)) return false;
  const StorageKind found = DetectStorageFileKind(path);
  if (found == StorageKindNone) return false;
  kind = found;
  return true;
}

bool StgIsKnownStorageFile(const std::wstring& path) {
  StorageKind kind;
  return StgGetStorageFileKind(path, kind);
}

std::unique_ptr<IBaseStorage> StgOpenStorageFile(const std::wstring& path, StorageMode mode) {
  return OpenByPath(path, mode);
}

std::unique_ptr<IBaseStorage> StgOpenStorageExclusive(const std::wstring& path, bool transacted) {
  return OpenByPath(path, kReadWriteExclusive | (transacted ? STGM_TRANSACTED : 0));
}

std::unique_ptr<IBaseStorage> StgOpenStorageReadShared(const std::wstring& path) {
  return OpenByPath(path, kReadDenyWrite);
}

std::unique_ptr<IBaseStorage> StgOpenStorageWriteShared(const std::wstring& path, bool transacted) {
  return OpenByPath(path, kReadWriteDenyWrite | (transacted ? STGM_TRANSACTED : 0));
}

std::unique_ptr<IBaseStorage> StgOpenStorageForReading(const std::wstring& path) {
  return OpenByPath(path, STGM_PRIORITY);
}

// There is no detection here: the input is taken to be in the portable format.
std::unique_ptr<IBaseStorage> StgOpenStorageOnStream(std::istream& input) {
  FreshSystemError();
  std::unique_ptr<IBaseStorage> storage;
  if (StgFailed(OpenPortableStorageOnStream(input, storage))) return nullptr;
  return storage;
}

// `kindIndex` starts at 0 while the kinds start one higher, hence the + 1. An index with no
// matching kind ends in E_FAIL and null. `large` reaches only the portable back end.
std::unique_ptr<IBaseStorage> StgCreateStorageFile(const std::wstring& path, bool transacted, int kindIndex,
                                                   bool large) {
  if (PathTooLong(path)) return nullptr;
  FreshSystemError();
  std::unique_ptr<IBaseStorage> storage;
  const StorageMode mode = kCreateReadWrite | (transacted ? STGM_TRANSACTED : 0);
  if (StgFailed(CreateStorageFileOfKind(path, mode, kindIndex + 1, large, storage))) return nullptr;
  return storage;
}

// Taking the pointer by value is what closes the object: it is destroyed when the parameter goes.
// The result tells only whether there was an object, not how the closing went, so a caller who
// needs to know that changes were kept must commit first.
int StgCloseStorage(std::unique_ptr<IBaseStorage> storage) { return storage ? 1 : 0; }
int StgCloseStorage(std::unique_ptr<IBaseStream> stream) { return stream ? 1 : 0; }
void StgCloseObject(std::unique_ptr<IBaseStorage>) {}
void StgCloseObject(std::unique_ptr<IBaseStream>) {}

// A nonzero `commit` keeps the changes and 0 drops them. The result is 1 on success and 0 on
// failure or for a null storage.
int StgCommitOrRevert(IBaseStorage* storage, int commit) {
  if (storage == nullptr) return 0;
  FreshSystemError();
  return StgFailed(commit != 0 ? storage->Commit() : storage->Revert()) ? 0 : 1;
}

int StgCopyStorage(IBaseStorage* source, IBaseStorage* destination) {
  if (source == nullptr) return 0;
  FreshSystemError();
  return StgFailed(source->CopyTo(destination)) ? 0 : 1;
}

std::unique_ptr<IBaseStorage> StgCreateSubStorage(IBaseStorage* storage, const std::wstring& name) {
  if (storage == nullptr || NameTooLong(name)) return nullptr;
  FreshSystemError();
  std::unique_ptr<IBaseStorage> child;
  if (StgFailed(storage->CreateStorage(name, kCreateReadWrite, child))) return nullptr;
  return child;
}

std::unique_ptr<IBaseStorage> StgOpenSubStorage(IBaseStorage* storage, const std::wstring& name, int accessCode) {
  if (storage == nullptr || NameTooLong(name)) return nullptr;
  // Codes 16 and 48 open for reading and writing, 80 does so in a transaction, and any other code
  // falls back to reading only.
  StorageMode mode = kReadExclusive;
  if (accessCode == 16 || accessCode == 48) mode = kReadWriteExclusive;
  if (accessCode == 80) mode = kReadWriteExclusive | STGM_TRANSACTED;
  FreshSystemError();
  std::unique_ptr<IBaseStorage> child;
  if (StgFailed(storage->OpenStorage(name, mode, child))) return nullptr;
  return child;
}

// Returns -1 for unusable arguments, 0 for a failure and 1 for success. When a missing element is
// tolerated, the answer is 1 and `lastError` is not touched, as StgFailed is never reached.
int StgDestroyElement(IBaseStorage* storage, const std::wstring& name, int missingIsFailure) {
  if (storage == nullptr || NameTooLong(name)) return -1;
  FreshSystemError();
  const StorageResult result = storage->DestroyElement(name);
  if (result == STG_E_FILENOTFOUND && missingIsFailure == 0) return 1;
  return StgFailed(result) ? 0 : 1;
}

int StgMoveElement(IBaseStorage* source, const std::wstring& name, IBaseStorage* destination,
                   const std::wstring& newName, int copy, int missingSourceIsFailure) {
  if (source == nullptr || destination == nullptr || NameTooLong(name) || NameTooLong(newName)) return -1;
  FreshSystemError();
  StorageResult result = source->MoveElementTo(name, destination, newName, copy != 0);
  // With a missing source tolerated, the destination is brought in line with it: `newName` is
  // destroyed, so that a stale element does not remain there. If that one is missing too, the two
  // sides already agree and the call succeeds.
  if (result == STG_E_FILENOTFOUND && missingSourceIsFailure == 0) {
    result = destination->DestroyElement(newName);
    if (result == STG_E_FILENOTFOUND) result = S_OK;
  }
  return StgFailed(result) ? 0 : 1;
}

// Returns -1 when the walk cannot start, 0 when it ran to its end, and otherwise the nonzero value
// with which the callback stopped it. A callback should therefore not use -1 as its own stop
// value.
int StgEnumElements(IBaseStorage* storage, StgElementCallback callback, void* user) {
  if (storage == nullptr) return -1;
  FreshSystemError();
  std::unique_ptr<IBaseEnumStorages> enumerator;
  const StorageResult result = storage->EnumElements(enumerator);
  if (StgFailed(result)) return -1;
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  // `name` is reused for each element, so a callback that wants to keep it must copy it.
  while (enumerator->Next(name, isStream, size) == S_OK) {
    if (name.empty()) continue;
    const int stop = callback(storage, name, size, isStream ? 0 : 1, user);
    if (stop != 0) return stop;
  }
  return 0;
}

// Returns 1 if found, 0 if not and -1 if the elements cannot be listed, so testing for plain truth
// would take a failure for a match. Case is ignored: "Data" finds "DATA".
int StgElementExists(IBaseStorage* storage, const std::wstring& name) {
  struct Search {
    const std::wstring* name;
  } search{&name};
  return StgEnumElements(
      storage,
      [](IBaseStorage*, const std::wstring& element, uint64_t, int, void* user) -> int {
        const std::wstring& wanted = *static_cast<Search*>(user)->name;
        return ::wcscasecmp(element.c_str(), wanted.c_str()) == 0 ? 1 : 0;
      },
      &search);
}

int StgDestroyAllElements(IBaseStorage* storage) {
  // The names are gathered first: destroying while the walk is under way would move the elements not yet
  // visited under its cursor, and some would be skipped.
  std::vector<std::wstring> names;
  StgEnumElements(
      storage,
      [](IBaseStorage*, const std::wstring& name, uint64_t, int, void* user) -> int {
        // Longer names are left out, under the same limit that StgDestroyElement applies.
        if (name.size() < kMaxElementName) static_cast<std::vector<std::wstring>*>(user)->push_back(name);
        return 0;
      },
      &names);
  // One failure does not stop the rest from being destroyed. The last failure is the one recorded,
  // and it makes the whole call return 0.
  StorageResult lastFailure = S_OK;
  for (const std::wstring& name : names) {
    const StorageResult result = storage->DestroyElement(name);
    if (Failed(result)) lastFailure = result;
  }
  return StgFailed(lastFailure) ? 0 : 1;
}

// The element is opened as a stream, so this gives times of streams and not of sub-storages.
int StgGetElementTime(IBaseStorage* storage, const std::wstring& name, int64_t& seconds) {
  if (storage == nullptr || NameTooLong(name)) return 0;
  FreshSystemError();
  std::unique_ptr<IBaseStream> stream;
  StorageResult result = storage->OpenStream(name, kReadExclusive, stream);
  if (Succeeded(result)) result = stream->GetModificationTime(seconds);
  return StgFailed(result) ? 0 : 1;
}

// A result of 0 stands for an empty storage as well as for a failure. The outputs are optional and
// zeroed first; `fileSize` is set as soon as the file is found. A 1000-byte file gives fileSize
// 1000, streamBytes 0 and result 0 without being opened.
uint32_t StgCountElements(const std::wstring& path, uint64_t* streamBytes, uint64_t* fileSize) {
  if (streamBytes != nullptr) *streamBytes = 0;
  if (fileSize != nullptr) *fileSize = 0;
  std::string narrow;
  struct stat st;
  if (PathTooLong(path) || !NarrowPath(path, narrow) || ::stat(narrow.c_str(), &st) != 0) return 0;
  if (fileSize != nullptr) *fileSize = static_cast<uint64_t>(st.st_size);
  if (static_cast<uint64_t>(st.st_size) < kSmallestStorageFile) return 0;
  auto storage = StgOpenStorageFile(path, kReadExclusive);
  if (!storage) return 0;
  Counts counts;
  StgEnumElements(storage.get(), EnumCount, &counts);
  if (streamBytes != nullptr) *streamBytes = counts.bytes;
  return counts.elements;
}

namespace {

// Copies `source` into a new storage file of `kind` at `target`, built under a scratch name beside it and put
// in place only when complete and on disk. 1 or 0 (fails).
int CopyIntoNewFile(IBaseStorage& source, const std::wstring& target, int kind, const char* prefix) {
  // Declared before the destination storage, so on an early return the storage is closed first and
  // the scratch file is removed after it.
  ReplacementFile replacement;
  std::string narrowTarget;
  if (!CreateReplacement(replacement, target, prefix, narrowTarget)) return 0;
  std::wstring scratch;
  if (!WidePath(replacement.path(), scratch)) {
    RecordErrno(EINVAL);
    return 0;
  }
  {
    std::unique_ptr<IBaseStorage> destination;
    // The replacement exists already (made exclusively, empty): a compound file takes its place only when told to.
    const StorageMode mode = kind == StorageKindStructured ? kReadWriteExclusive | STGM_CREATE : kReadWriteExclusive;
    StorageResult result = CreateStorageFileOfKind(scratch, mode, kind, source.SupportsLargeSize(), destination);
    if (Succeeded(result)) result = source.CopyTo(destination.get());
    // Commit of a file opened without a transaction writes everything out and forces it to disk.
    if (Succeeded(result)) result = destination->Commit();
    if (StgFailed(result)) return 0;
  }
  // By now the block above has closed the destination, so nothing here still holds the scratch
  // file open for writing when it is renamed. The new file takes the permission bits of the one it
  // replaces, or the defaults for a new file.
  if (!replacement.putInPlace(ModeOf(narrowTarget))) {
    RecordErrno(errno);
    return 0;
  }
  return 1;
}

}  // namespace

int StgCopyStorageFile(const std::wstring& source, const std::wstring& destination, int kind) {
  if (PathTooLong(source) || PathTooLong(destination)) return 0;
  auto from = StgOpenStorageFile(source, kReadExclusive);
  if (!from) return 0;
  FreshSystemError();
  // A directory is not a single file that could be renamed into place, so it is created and filled
  // directly at `destination`.
  if (kind == StorageKindDirectory) {
    std::unique_ptr<IBaseStorage> to;
    StorageResult result = CreateStorageFileOfKind(destination, kReadWriteExclusive, kind, false, to);
    if (Succeeded(result)) result = from->CopyTo(to.get());
    return StgFailed(result) ? 0 : 1;
  }
  // Refused before CopyIntoNewFile, so no scratch file is made for a kind that cannot be created.
  if (kind != StorageKindStructured && kind != StorageKindPortable) {
    StgFailed(E_FAIL);
    return 0;
  }
  return CopyIntoNewFile(*from, destination, kind, "dat");
}

// Compacts by copying: the contents go into a new file of the same kind, which then replaces the
// old one. The source stays open meanwhile, which is possible because POSIX lets a file be renamed
// over one that is in use.
int StgCompactStorageFile(const std::wstring& path) {
  if (PathTooLong(path)) return 0;
  FreshSystemError();
  StorageKind kind = StorageKindNone;
  std::unique_ptr<IBaseStorage> storage;
  if (StgFailed(OpenStorageFileByPath(path, kReadExclusive, storage, &kind))) return 0;
  // A folder keeps no free space.
  if (kind == StorageKindDirectory) return 1;
  return CopyIntoNewFile(*storage, path, kind, "dat");
}

int StgImportFile(IBaseStorage* storage, const std::wstring& streamName, const std::wstring& filePath) {
  if (storage == nullptr || PathTooLong(filePath) || NameTooLong(streamName)) return 0;
  FreshSystemError();
  std::string narrow;
  struct stat st;
  // A missing file and a path that runs through something that is not a directory are both
  // reported as file not found. Other errors are left for OpenForImport to find and record.
  if (NarrowPath(filePath, narrow) && ::stat(narrow.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    lastError = Common::ERROR_FILE_NOT_FOUND_;
    return 0;
  }
  Descriptor file(OpenForImport(filePath));
  if (file.fd < 0) return 0;
  return ReplaceStream(*storage, streamName, [&](const std::wstring& scratch) -> StorageResult {
    std::unique_ptr<IBaseStream> stream;
    StorageResult result = storage->CreateStream(scratch, kCreateWrite, stream);
    if (Failed(result)) return result;
    // A 1300-byte file goes through as pieces of 512, 512 and 276 bytes, and the next read gives 0
    // and ends the loop. An empty file ends it at once, leaving an empty stream.
    char buffer[kImportPiece];
    for (;;) {
      const ssize_t n = ReadSome(file.fd, buffer, sizeof buffer);
      if (n < 0) {
        // The real cause travels beside the general E_FAIL: StgFailed, called by ReplaceStream,
        // picks it up from the system error.
        SetLastSystemErrorFromErrno(errno);
        return E_FAIL;
      }
      if (n == 0) return S_OK;
      uint64_t written = 0;
      result = stream->Write(buffer, static_cast<uint32_t>(n), written);
      if (Failed(result)) return result;
      // A write can succeed and still take fewer bytes than given; accepting that would put a
      // truncated stream in place.
      if (written != static_cast<uint64_t>(n)) return E_FAIL;
    }
  });
}

int StgImportFileCompressed(IBaseStorage* storage, const std::wstring& streamName, const std::wstring& filePath,
                            int level) {
  if (storage == nullptr || PathTooLong(filePath) || NameTooLong(streamName)) return 0;
  FreshSystemError();
  Descriptor file(OpenForImport(filePath));
  if (file.fd < 0) return 0;
  // Whether the file is empty is told by reading it: a size of 0 does not prove it (files of /proc).
  char buffer[kCompressedImportPiece];
  // The first piece is read before any element is touched, so an unreadable file fails here. The
  // lambda below shares `buffer` and `n` by reference and carries on from this piece.
  ssize_t n = ReadSome(file.fd, buffer, sizeof buffer);
  if (n < 0) {
    RecordErrno(errno);
    return 0;
  }
  wchar_t mode[4] = L"w";
  // Level 6 makes the mode "w6"; a level outside 1 to 9 leaves "w", with no level given. The rest
  // of the array is zero, so the text stays terminated either way.
  if (level >= 1 && level <= 9) mode[1] = static_cast<wchar_t>(L'0' + level);
  return ReplaceStream(*storage, streamName, [&](const std::wstring& scratch) -> StorageResult {
    if (n == 0) {
      // An empty file gives an empty stream, without even a gzip header.
      std::unique_ptr<IBaseStream> stream;
      return storage->CreateStream(scratch, kCreateReadWrite, stream);
    }
    GzFile* gz = GzFileOpenInStorage(scratch.c_str(), mode, storage);
    if (gz == nullptr) return E_FAIL;
    StorageResult result = S_OK;
    while (n > 0) {
      if (GzFileWrite(gz, buffer, static_cast<unsigned>(n)) != n) {
        result = E_FAIL;
        break;
      }
      n = ReadSome(file.fd, buffer, sizeof buffer);
      // The negative count also ends the loop, but the gzip stream is still closed below before
      // the failure is returned.
      if (n < 0) {
        SetLastSystemErrorFromErrno(errno);
        result = E_FAIL;
      }
    }
    // The trailer is written at close: a failed close is a failed import.
    if (GzFileClose(gz) != GZ_OK && Succeeded(result)) result = E_FAIL;
    return result;
  });
}

int StgExportFile(IBaseStorage* storage, const std::wstring& streamName, const std::wstring& filePath) {
  if (storage == nullptr || NameTooLong(streamName) || PathTooLong(filePath)) return 0;
  FreshSystemError();
  std::unique_ptr<IBaseStream> stream;
  // The stream is opened before the replacement file is made, so a missing stream leaves the
  // folder of `filePath` untouched.
  if (StgFailed(storage->OpenStream(streamName, kReadExclusive, stream))) return 0;
  ReplacementFile out;
  std::string target;
  if (!CreateReplacement(out, filePath, "exp", target)) return 0;
  char buffer[kExportPiece];
  for (;;) {
    uint64_t read = 0;
    if (StgFailed(stream->Read(buffer, sizeof buffer, read))) return 0;
    if (!out.write(buffer, static_cast<size_t>(read))) {
      RecordErrno(errno);
      return 0;
    }
    // A piece that is not full marks the end. A stream of exactly 1024 bytes takes three reads of
    // 512, 512 and 0, and the last one writes nothing.
    if (read < sizeof buffer) break;
  }
  if (!out.putInPlace(ModeOf(target))) {
    RecordErrno(errno);
    return 0;
  }
  return 1;
}

int StgExportFileDecompressed(IBaseStorage* storage, const std::wstring& streamName, const std::wstring& filePath) {
  if (storage == nullptr || NameTooLong(streamName) || PathTooLong(filePath)) return 0;
  FreshSystemError();
  GzFile* gz = GzFileOpenInStorage(streamName.c_str(), L"r", storage);
  if (gz == nullptr) {
    StgFailed(E_FAIL);
    return 0;
  }
  // Closes the gzip stream on every way out. The result of the close is not needed, because the
  // data was only read.
  struct Closer {
    GzFile* gz;
    ~Closer() { GzFileClose(gz); }
  } closer{gz};
  ReplacementFile out;
  std::string target;
  if (!CreateReplacement(out, filePath, "exp", target)) return 0;
  std::vector<char> buffer(kDecompressedExportPiece);
  for (;;) {
    const int n = GzFileRead(gz, buffer.data(), kDecompressedExportPiece);
    if (n == 0) break;
    if (n < 0) {
      // Damaged data: nothing of it becomes the file.
      SetLastSystemError(0);
      // With the system error cleared, E_FAIL itself is recorded rather than an unrelated earlier
      // cause. The return then discards the partly written replacement, and the target keeps its
      // old content.
      StgFailed(E_FAIL);
      return 0;
    }
    if (!out.write(buffer.data(), static_cast<size_t>(n))) {
      RecordErrno(errno);
      return 0;
    }
  }
  // Reached only after a read of 0, the end of the data, so a stream that fails partway does not
  // replace the target.
  if (!out.putInPlace(ModeOf(target))) {
    RecordErrno(errno);
    return 0;
  }
  return 1;
}

}  // namespace Storage
