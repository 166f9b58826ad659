/*
 * Chooses a temporary folder, creates uniquely named files in it and removes them again. The
 * folder is settled on first use: a private subfolder of the system temporary path when one can be
 * had, else that path itself, which is then left uncleaned. A new name is claimed by creating its
 * file exclusively, and the number returned is enough to form the same path again. TempFileRef
 * rests on this: its copies share one counted record with the prefix and number, and the last to
 * let go deletes the file or folder.
 */
#include "storage/TempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PathText.h"
#include "RemoveTree.h"
#include "TempFolder.h"
#include "storage/FileUtils.h"

namespace Storage {

namespace {

constexpr std::time_t kSecondsPerDay = 86400;
constexpr std::time_t kKeptWholeDays = 7;
// A transaction log is of no use once its process is gone (nothing replays it) and holds the caller's data:
// one that nobody holds is removed soon, after this grace for the moment between its making and its locking.
constexpr std::time_t kLogGraceSeconds = 60;

// Whether an open file description holds a lock on the entry (a live process's log).
bool InUse(int folder, const char* name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO. O_NOFOLLOW makes
  // it fail on a link, which then counts as not in use.
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  // A write lock conflicts with shared and exclusive locks alike, so asking for one finds either.
  // The zeroed start and length cover the whole file; F_UNLCK comes back when nothing conflicts.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The folder chosen: `own` permits cleaning it, while `system` and `wide` hold the same path as
// bytes and as wide text, both ending in a slash.
struct TempFolderState {
  bool own = false;
  std::string system;
  std::wstring wide;
};

std::string SystemTempPathBytes();

// Decided once per process, thread-safely; a folder that existed already is cleaned on the way.
const TempFolderState& tempFolderState() {
  // A later change of TMPDIR does not move the folder, so the paths that TempFileRef forms anew
  // keep naming the same files.
  static const TempFolderState state = [] {
    TempFolderState decided;
    bool existed = false;
    decided.system = PrepareTempFolder(SystemTempPathBytes(), decided.own, existed);
    if (!WidePath(decided.system, decided.wide)) {
      // Bytes that are not UTF-8 have no wide form, so both forms fall back together, and `own` is
      // cleared to keep /tmp from being cleaned.
      decided.system = "/tmp/";
      decided.wide = L"/tmp/";
      decided.own = false;
    }
    // A folder made just now holds nothing to clean; the system path itself is never cleaned.
    if (decided.own && existed) CleanupTempFolderAt(decided.system, std::time(nullptr));
    return decided;
  }();
  return state;
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::wstring WithTrailingSlash(std::wstring path) {
  if (path.empty() || path.back() != L'/') path += L'/';
  return path;
}

std::string SystemTempPathBytes() {
  const char* tmpdir = std::getenv("TMPDIR");
  struct stat st;
  // A relative TMPDIR would change meaning with the working directory. A link to a folder is
  // accepted, since stat follows it.
  if (tmpdir != nullptr && tmpdir[0] == '/' && ::stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode))
    return WithTrailingSlash(std::string(tmpdir));
  return "/tmp/";
}

// Gives 1 to 0xFFFF; 0 is left out because GetTempFileName returns it for failure.
unsigned RandomStart() {
  uint16_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) value = static_cast<uint16_t>(::getpid());
  return value == 0 ? 1 : value;
}

// Takes at most three characters of the prefix and the low 16 bits of the number, without leading
// zeros: prefix `data` and 0x1002F give dat2F.TMP.
std::wstring FormName(const std::wstring& folder, const std::wstring& prefix, unsigned number) {
  wchar_t hex[16];
  std::swprintf(hex, 16, L"%X", number & 0xFFFFu);
  return WithTrailingSlash(folder) + prefix.substr(0, 3) + hex + L".TMP";
}

}  // namespace

bool IsOwnPrivateFolder(const std::string& folder) {
  struct stat st;
  // lstat does not follow a link, so a link to a private folder is refused.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Returns 1 when the folder cannot be opened or is not private to this user, and 0 after the walk,
// even if some file could not be deleted.
int CleanupTempFolderAt(const std::string& folder, std::time_t now) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  // Owner and mode are read from the open descriptor, and the deletions go through it too, so
  // replacing the path meanwhile cannot redirect them.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return 1;
  }
  // On success the DIR owns `fd`, and closedir closes it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 1;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    // Logs have to pass this test as well, so their prefix must begin with these letters.
    if (::strncasecmp(entry->d_name, "vel", 3) != 0) continue;
    struct stat file;
    if (::fstatat(fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(file.st_mode)) continue;
    // A modification time in the future counts as age 0, which keeps the file.
    const std::time_t age = now > file.st_mtim.tv_sec ? now - file.st_mtim.tv_sec : 0;
    const bool log = ::strncasecmp(entry->d_name, kTransactionLogPrefix, std::strlen(kTransactionLogPrefix)) == 0;
    // Other files are judged by whole days: 7 days 23 hours divides down to 7 and stays, 8 days
    // gives 8 and goes.
    if (!(log ? age > kLogGraceSeconds : age / kSecondsPerDay > kKeptWholeDays)) continue;
    if (!InUse(fd, entry->d_name)) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
  return 0;
}

// `base` must end in a slash, as the folder name is appended directly. Calling mkdir before
// looking leaves no gap between a check and the making; whatever is already there is examined only
// after EEXIST. On refusal `base` comes back with `own` false.
std::string PrepareTempFolder(const std::string& base, bool& own, bool& existed) {
  own = false;
  existed = false;
  const std::string folder = base + "Velmo-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // Even a folder just made is checked, so `own` is set only once owner and mode were seen to
    // fit.
    if (IsOwnPrivateFolder(folder)) {
      own = true;
      return folder + "/";
    }
    return base;
  }
  if (errno != EEXIST || !IsOwnPrivateFolder(folder)) return base;
  own = true;
  existed = true;
  return folder + "/";
}

// Looks at TMPDIR and the folder afresh on each call, unlike the choice kept by tempFolderState,
// and cleans nothing.
std::string CurrentTempFolder(bool& own) {
  bool existed = false;
  return PrepareTempFolder(SystemTempPathBytes(), own, existed);
}

std::wstring SystemTempPath() {
  std::wstring wide;
  if (!WidePath(SystemTempPathBytes(), wide)) return L"/tmp/";
  return wide;
}

// The first call in a process may create the folder or clean it.
std::wstring VelmoTempFolder() { return tempFolderState().wide; }

int CleanupVelmoTempFolder() {
  const TempFolderState& state = tempFolderState();
  if (!state.own) return 1;
  return CleanupTempFolderAt(state.system, std::time(nullptr));
}

// A non-zero `unique` only forms the name and touches no file. Zero searches for a free name and
// creates an empty file there, or returns 0 with an empty `path`.
unsigned GetTempFileName(const std::wstring& folder, const std::wstring& prefix, unsigned unique, std::wstring& path) {
  if (unique != 0) {
    path = FormName(folder, prefix, unique);
    return unique & 0xFFFFu;
  }
  const unsigned start = RandomStart();
  for (unsigned attempt = 0; attempt < 0xFFFFu; ++attempt) {
    // Goes once round 1 to 0xFFFF and skips 0: with start 0xFFFF, attempt 1 gives 0xFFFF % 0xFFFF
    // + 1 = 1.
    const unsigned number = (start - 1 + attempt) % 0xFFFFu + 1;
    const std::wstring candidate = FormName(folder, prefix, number);
    std::string system;
    if (candidate.size() >= kMaxPath || !NarrowPath(candidate, system)) break;
    // O_EXCL joins the test for a free name and its creation in one step, so two processes cannot
    // both get it. A link at that name, even a dangling one, fails with EEXIST.
    int fd = ::open(system.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path = candidate;
      return number;
    }
    // A taken name leads on to the next number; another error, such as an absent folder, ends the
    // search.
    if (errno != EEXIST) break;
  }
  path.clear();
  return 0;
}

unsigned TempFileName(std::wstring& path, const wchar_t* prefix, unsigned unique) {
  return GetTempFileName(SystemTempPath(), prefix != nullptr ? prefix : L"vel", unique, path);
}

unsigned UniqueTempFileName(const wchar_t* prefix, std::wstring& path, size_t capacity) {
  path.clear();
  std::wstring name;
  const unsigned number = GetTempFileName(SystemTempPath(), prefix != nullptr ? prefix : L"vel", 0, name);
  if (number == 0) return 0;
  // Leaves room for a terminator: a capacity of 260 admits 259 characters. The file is removed
  // again because the caller never learns its name.
  if (name.size() >= capacity) {
    RemoveFileForced(name);
    return 0;
  }
  path = name;
  return number;
}

bool RemoveFileForced(const std::wstring& path) {
  std::string system;
  if (!NarrowPath(path, system)) return false;
  struct stat st;
  if (::lstat(system.c_str(), &st) != 0) return errno == ENOENT;
  // chmod follows links and would alter the target's mode, hence the test for a regular file.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    ::chmod(system.c_str(), (st.st_mode & 07777) | S_IWUSR);
  return ::unlink(system.c_str()) == 0 || errno == ENOENT;
}

bool RemoveFolderTree(const std::wstring& path) {
  std::string system;
  if (!NarrowPath(path, system)) return false;
  return RemoveTree(system);
}

// State shared by the copies of one TempFileRef. A `number` of 0 means there is no file. `count`
// is a plain integer, so copies used on several threads need a lock of the caller's.
struct TempFileRef::Record {
  unsigned number = 0;
  int32_t count = 1;
  std::wstring prefix;
  bool folder = false;
};

// A failed creation is not reported here; isValid() tells.
TempFileRef::TempFileRef(bool createNow) : record_(new Record) {
  if (createNow) create();
}

TempFileRef::TempFileRef(const std::wstring& prefix, bool folder, bool createNow) : record_(new Record) {
  record_->prefix = prefix;
  record_->folder = folder;
  if (createNow) create();
}

TempFileRef::TempFileRef(const std::wstring& prefix) : TempFileRef(prefix, false, true) {}

TempFileRef::TempFileRef(const TempFileRef& other) : record_(other.record_) {
  if (record_ != nullptr) ++record_->count;
}

TempFileRef& TempFileRef::operator=(const TempFileRef& other) {
  // Without this, assigning a lone handle to itself would bring the count to 0 and delete the
  // file.
  if (record_ == other.record_) return *this;
  release();
  record_ = other.record_;
  if (record_ != nullptr) ++record_->count;
  return *this;
}

TempFileRef::~TempFileRef() { release(); }

// A file already held is kept and `prefix` is then ignored. After release() there is no record
// left to fill, so this fails.
bool TempFileRef::create(const wchar_t* prefix) {
  if (record_ == nullptr) return false;
  if (record_->number != 0) return true;
  if (prefix != nullptr) record_->prefix = prefix;
  std::wstring path;
  const unsigned number = GetTempFileName(VelmoTempFolder(), record_->prefix, 0, path);
  if (number == 0) return false;
  record_->number = number;
  if (record_->folder) {
    std::string system;
    // The name was claimed with a file, which has to go before the folder can be made. If another
    // process takes the name in between, mkdir fails and the handle stays empty.
    if (!RemoveFileForced(path) || !NarrowPath(path, system) || ::mkdir(system.c_str(), 0700) != 0) {
      record_->number = 0;
      return false;
    }
  }
  return true;
}

bool TempFileRef::isValid() const { return record_ != nullptr && record_->number != 0; }

std::wstring TempFileRef::path() const {
  if (!isValid()) return std::wstring();
  std::wstring path;
  // The stored number is not 0, so this forms the name without creating anything.
  GetTempFileName(VelmoTempFolder(), record_->prefix, record_->number, path);
  return path;
}

std::wstring TempFileRef::detach() {
  std::wstring kept = path();
  // The number is shared, so no copy of this handle will delete the file either.
  if (record_ != nullptr) record_->number = 0;
  return kept;
}

bool TempFileRef::remove() {
  if (!isValid()) return true;
  const std::wstring target = path();
  const bool removed = record_->folder ? RemoveFolderTree(target) : RemoveFileForced(target);
  // After a failure the number stays, so a later remove() or the last release() tries again. After
  // success all copies become invalid together.
  if (removed) record_->number = 0;
  return removed;
}

// Empties this handle, so that the destructor or a second call finds nothing to do. When the last
// handle cannot delete the file, the record goes all the same.
void TempFileRef::release() {
  if (record_ == nullptr) return;
  if (--record_->count == 0) {
    remove();
    delete record_;
  }
  record_ = nullptr;
}

int32_t TempFileRef::useCount() const { return record_ != nullptr ? record_->count : 0; }

}  // namespace Storage
