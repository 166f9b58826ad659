#include "ReplaceFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <vector>

#include "DurableReplace.h"
#include "filedb/ReorganizationCopy.h"

namespace Storage {

namespace {

// The start of the name of a replacement of `target`, before its kind: long names are cut so that the whole
// name stays within the system's bound.
std::string ReplacementStem(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return name.substr(0, 200) + ".~";
}

constexpr const char* kReplacementKinds[] = {"exp", "dat"};
constexpr size_t kUniqueLength = 6;

void RemoveLeftoverReplacements(const std::string& target) {
  const std::string folder = FolderOf(target);
  const std::string stem = ReplacementStem(target);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  const uid_t self = ::geteuid();
  const time_t now = ::time(nullptr);
  bool removed = false;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // A storage file being filled may have its commit journal beside it.
    const std::string journal = ".commit";
    if (name.size() > journal.size() && name.compare(name.size() - journal.size(), journal.size(), journal) == 0) {
      name.resize(name.size() - journal.size());
    }
    if (name.size() != stem.size() + 3 + kUniqueLength || name.compare(0, stem.size(), stem) != 0) continue;
    bool ours = false;
    for (const char* kind : kReplacementKinds) ours = ours || name.compare(stem.size(), 3, kind) == 0;
    struct stat st;
    if (!ours || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != self || now - st.st_mtime < kLeftoverReplacementSeconds) {
      continue;
    }
    removed = ::unlinkat(::dirfd(d), e->d_name, 0) == 0 || removed;
  }
  ::closedir(d);
  if (removed) SyncFolderOf(target);
}

}  // namespace

bool ReplacementTarget(const std::string& path, std::string& target) {
  target = databaseFileOf(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    errno = ENOTSUP;
    return false;
  }
  return true;
}

bool ReplacementFile::create(const std::string& target, const char* prefix) {
  if (!ReplacementTarget(target, target_)) return false;
  RemoveLeftoverReplacements(target_);
  std::string pattern = FolderOf(target_) + "/" + ReplacementStem(target_) + prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  path_ = name.data();
  return true;
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

bool ReplacementFile::write(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(fd_, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool ReplacementFile::putInPlace(unsigned mode) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const int own = fd_;
  fd_ = -1;
  if (::close(own) != 0) return false;
  // A back end that filled the file by name may have renamed a new file onto it: what goes in place is what
  // is there now.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat old;
  if (::stat(target_.c_str(), &old) == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // A user who does not own the file keeps the copy as his, with the file's group where he may.
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  const bool ok = ::fchmod(fd, mode) == 0 && DurableReplace(fd, path_, target_, ReplaceExisting::Yes, placed_);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

unsigned NewFileMode() {
  // Read without changing it: umask(2) would alter it for every thread for a moment.
  unsigned mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "Umask:") == 0) {
      mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666u & ~mask;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NewFileMode();
  return st.st_mode & 07777u;
}

}  // namespace Storage
