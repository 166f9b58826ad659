/*
 * Maps the storage interface onto a plain folder: sub-storages are directories and streams are
 * regular files. Every call that names an element first turns the name into a system path through
 * ElementPath, which refuses anything but a single component, and then works on that path with
 * system calls. The objects keep paths and not descriptors, so each call sees the folder as it is
 * at that moment. Streams carry a lock on their descriptor, which is what keeps writers and other
 * openers apart. System call failures are stored as the last system error and returned as E_FAIL.
 */
#include "IFSStorage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>

#include "DurableReplace.h"
#include "IFSEnumStorage.h"
#include "IFSStream.h"
#include "PathText.h"
#include "RemoveTree.h"
#include "ScratchElements.h"
#include "common/SystemError.h"
#include "storage/DirectoryStorage.h"

namespace Storage {

namespace {

bool IsSingleComponent(const std::wstring& name) {
  if (name.empty() || name.size() >= kMaxElementName) return false;
  if (name == L"." || name == L"..") return false;
  // The explicit count of 3 keeps the NUL in the set; without it the literal would end after the
  // backslash.
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

// Takes the share lock that stands for "others may read only": a read lock for read-only use, a write
// lock for any write access, never waiting.
bool LockShared(int fd, bool write) {
  // An open file description lock conflicts even between two opens in the same process, which
  // ordinary fcntl locks would let through. It needs l_pid to be 0, which the initializer
  // provides. Start 0 with length 0 covers the whole file, including bytes added later.
  struct flock lock = {};
  lock.l_type = write ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

StorageResult FailWithErrno(int error) {
  SetLastSystemErrorFromErrno(error);
  return E_FAIL;
}

// Canonical system path, or empty.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

std::wstring WithoutTrailingSeparator(const std::wstring& path) {
  std::wstring result = path;
  while (result.size() > 1 && result.back() == L'/') result.pop_back();
  return result;
}

uint32_t DirectoryAccess(StorageMode mode) {
  // The read/write bit is tested first, so mode 3, which has the write bit as well, gives both
  // rights. A mode with neither bit means reading.
  if (mode & STGM_READWRITE) return GENERIC_READ_ACCESS | GENERIC_WRITE_ACCESS;
  if (mode & STGM_WRITE) return GENERIC_WRITE_ACCESS;
  return GENERIC_READ_ACCESS;
}

bool IsDirectory(const std::wstring& path) {
  std::string system;
  if (!NarrowPath(path, system)) return false;
  struct stat st = {};
  return ::stat(system.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

StorageResult OpenDirectoryStorage(const std::wstring& path, StorageMode mode, std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  const std::wstring folder = WithoutTrailingSeparator(path);
  std::string system;
  if (!NarrowPath(folder, system)) return FailWithErrno(EINVAL);
  struct stat st = {};
  // stat follows a link here, so the top folder may be reached through one; OpenStorage uses lstat
  // and refuses links for elements.
  if (::stat(system.c_str(), &st) != 0) return FailWithErrno(errno);
  if (!S_ISDIR(st.st_mode)) return FailWithErrno(ENOTDIR);
  auto opened = std::make_unique<IFSStorage>(folder, system, DirectoryAccess(mode));
  // Scratch is cleared only for a caller that may write; opening for reading leaves the folder's
  // content untouched.
  if (opened->access() & GENERIC_WRITE_ACCESS) opened->RemoveAbandonedScratch();
  storage = std::move(opened);
  return S_OK;
}

StorageResult CreateDirectoryStorage(const std::wstring& path, StorageMode mode,
                                     std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  const std::wstring folder = WithoutTrailingSeparator(path);
  std::string system;
  if (!NarrowPath(folder, system)) return FailWithErrno(EINVAL);
  // mkdir is also the test for an existing target: it fails with EEXIST for a file or folder of
  // that name, and with ENOENT when the parent is missing, since parents are not created.
  if (::mkdir(system.c_str(), 0777) != 0) return FailWithErrno(errno);
  storage = std::make_unique<IFSStorage>(folder, system, DirectoryAccess(mode));
  return S_OK;
}

IFSStorage::IFSStorage(std::wstring path, std::string systemPath, uint32_t access)
    : path_(std::move(path)), systemPath_(std::move(systemPath)), access_(access) {}

bool IFSStorage::ElementPath(const std::wstring& name, std::string& path) const {
  std::string narrow;
  if (!IsSingleComponent(name) || !NarrowPath(name, narrow)) {
    SetLastSystemError(Common::ERROR_INVALID_PARAMETER_);
    return false;
  }
  // The root already ends in a separator, so "/" and "x" give "/x", while "/a" and "x" give
  // "/a/x".
  path = systemPath_ == "/" ? "/" + narrow : systemPath_ + "/" + narrow;
  return true;
}

StorageResult IFSStorage::OpenFile(const std::wstring& name, StorageMode mode, bool create,
                                   std::unique_ptr<IBaseStream>& stream) {
  stream.reset();
  std::string path;
  if (!ElementPath(name, path)) return E_FAIL;
  const uint32_t access = DirectoryAccess(mode);
  const bool canWrite = (access & GENERIC_WRITE_ACCESS) != 0;
  const bool canRead = (access & GENERIC_READ_ACCESS) != 0;
  // Creating empties the file whatever the mode, which needs write access to the descriptor.
  int flags = (create || (canRead && canWrite)) ? O_RDWR : (canWrite ? O_WRONLY : O_RDONLY);
  // O_NOFOLLOW makes a link as the last component fail. O_NONBLOCK keeps the open of a FIFO from
  // waiting for a peer; the type check below then turns it away, and the flag is cleared for
  // regular files.
  flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return FailWithErrno(errno);
  // Cleared so that 0 after a successful fstat means "wrong type" and selects EISDIR or EINVAL. If
  // fstat itself fails, st is still all zero, so its own errno is reported.
  errno = 0;
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = errno;
    if (error == 0 || S_ISDIR(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return FailWithErrno(error);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The file is emptied only once no other opener holds it.
  if (!LockShared(fd, create || canWrite)) {
    int error = errno;
    ::close(fd);
    // fcntl may report a conflicting lock as EACCES or EAGAIN; both end up as the same error for
    // the caller.
    return FailWithErrno(error == EACCES ? EWOULDBLOCK : error);
  }
  if (create) {
    if (::ftruncate(fd, 0) != 0) {
      int error = errno;
      ::close(fd);
      return FailWithErrno(error);
    }
    // Creating needed the write lock to empty the file. A stream created for reading now changes
    // it to a read lock on the same descriptor, so that other readers can open the file.
    if (!canWrite) LockShared(fd, false);
  }
  stream = std::make_unique<IFSStream>(fd, canWrite);
  return S_OK;
}

StorageResult IFSStorage::OpenStream(const std::wstring& name, StorageMode mode, std::unique_ptr<IBaseStream>& stream) {
  return OpenFile(name, mode, false, stream);
}

StorageResult IFSStorage::CreateStream(const std::wstring& name, StorageMode mode,
                                       std::unique_ptr<IBaseStream>& stream) {
  return OpenFile(name, mode, true, stream);
}

StorageResult IFSStorage::OpenStorage(const std::wstring& name, StorageMode mode,
                                      std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  std::string path;
  if (!ElementPath(name, path)) return E_FAIL;
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return FailWithErrno(errno);
  if (!S_ISDIR(st.st_mode)) return FailWithErrno(ENOTDIR);
  auto opened = std::make_unique<IFSStorage>(path_ + L"/" + name, path, DirectoryAccess(mode));
  if (opened->access() & GENERIC_WRITE_ACCESS) opened->RemoveAbandonedScratch();
  storage = std::move(opened);
  return S_OK;
}

StorageResult IFSStorage::CreateStorage(const std::wstring& name, StorageMode mode,
                                        std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  // This is the one place where the storage's own rights are checked. The new sub-storage gets its
  // rights from `mode`, not from this object.
  if ((access_ & GENERIC_WRITE_ACCESS) == 0) return FailWithErrno(EACCES);
  std::string path;
  if (!ElementPath(name, path)) return E_FAIL;
  if (::mkdir(path.c_str(), 0777) != 0) return FailWithErrno(errno);
  storage = std::make_unique<IFSStorage>(path_ + L"/" + name, path, DirectoryAccess(mode));
  return S_OK;
}

// Changes reach the folder as each call runs, so there is nothing to hold back here and nothing
// that Revert could undo.
StorageResult IFSStorage::Commit() { return S_OK; }

StorageResult IFSStorage::Revert() { return E_FAIL; }

StorageResult IFSStorage::MoveElementTo(const std::wstring& name, IBaseStorage* destination,
                                        const std::wstring& newName, bool copy) {
  auto* folder = dynamic_cast<IFSStorage*>(destination);
  // A destination of another kind has no path to rename to, so the base class does the transfer.
  if (folder == nullptr) return IBaseStorage::MoveElementTo(name, destination, newName, copy);
  std::string from, to;
  if (!ElementPath(name, from) || !folder->ElementPath(newName, to)) return E_FAIL;
  if (!copy) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return S_OK;
    // Only EINVAL leads to the fallback. An existing target (EEXIST) or one on another file system
    // (EXDEV) is reported as it is.
    if (errno != EINVAL) return FailWithErrno(errno);
    // File systems without the no-replace flag: the target must not exist, as with the Windows move.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return FailWithErrno(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return FailWithErrno(errno);
    return S_OK;
  }
  // A copy onto the element itself or into its own sub-tree would destroy or never end.
  const std::string source = RealPath(from);
  // The target need not exist yet, so its folder is resolved and the last component appended. With
  // source "/r/a", a target "/r/a/b/x" is refused because it starts with "/r/a/", while "/r/ab"
  // passes; the added slash makes the difference.
  const std::string targetFolder = RealPath(folder->systemPath_);
  if (!source.empty() && !targetFolder.empty()) {
    const std::string target = targetFolder + "/" + to.substr(to.rfind('/') + 1);
    if (target == source || target.compare(0, source.size() + 1, source + "/") == 0) return FailWithErrno(EINVAL);
  }
  return IBaseStorage::MoveElementTo(name, destination, newName, copy);
}

StorageResult IFSStorage::DestroyElement(const std::wstring& name) {
  std::string path;
  if (!ElementPath(name, path)) return E_FAIL;
  struct stat st = {};
  // lstat looks at the link itself, so a link to a folder takes the unlink branch and its target
  // stays.
  if (::lstat(path.c_str(), &st) != 0) return FailWithErrno(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return FailWithErrno(errno);
    return S_OK;
  }
  // Links inside are removed, never followed; anything left behind makes the whole removal fail.
  if (!RemoveTree(path)) return FailWithErrno(errno != 0 ? errno : ENOTEMPTY);
  return S_OK;
}

StorageResult IFSStorage::EnumElements(std::unique_ptr<IBaseEnumStorages>& enumerator) {
  // Nothing is opened yet; a folder that has gone shows up as a failure of the first Next.
  enumerator = std::make_unique<IFSEnumStorage>(systemPath_);
  return S_OK;
}

bool IFSStorage::SupportsLargeSize() const { return true; }

StorageResult IFSStorage::ReplaceStream(const std::wstring& from, const std::wstring& to) {
  std::string source, target;
  if (!ElementPath(from, source) || !ElementPath(to, target)) return E_FAIL;
  struct stat st = {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FailWithErrno(EISDIR);
  bool placed = false;
  // Once `placed` is set the new content already stands under the target name, so a later failure
  // still counts as success.
  if (!DurableReplace(-1, source, target, ReplaceExisting::Yes, placed) && !placed) return FailWithErrno(errno);
  return S_OK;
}

void IFSStorage::RemoveAbandonedScratch() const {
  DIR* folder = ::opendir(systemPath_.c_str());
  if (folder == nullptr) return;
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(folder)) {
    // A cheap test on the first character spares most entries the conversion and the scratch
    // check. The remaining conditions limit deletion to regular files owned by this user. The
    // clean-up has no result: what cannot be examined or deleted stays.
    if (entry->d_name[0] != '~') continue;
    std::wstring name;
    if (!WidePath(entry->d_name, name) || !IsAbandonedScratchElement(name)) continue;
    struct stat st = {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == self) {
      ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

}  // namespace Storage
