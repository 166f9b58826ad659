/*
 * Makes a finished file take over a name durably. DurableReplace syncs the file's contents, moves
 * the name, then syncs the folder through SyncFolderOf. That order matters: moving the name first
 * could leave it pointing at unwritten data after a crash.
 */
#include "DurableReplace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace Storage {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncFolderOf(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // close may change errno, so the value from fsync is kept for the caller.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool DurableReplace(int fd, const std::string& from, const std::string& to, ReplaceExisting existing,
                    bool& placed) {
  placed = false;
  if (fd >= 0) {
    if (::fsync(fd) != 0) return false;
  } else {
    const int own = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (own < 0) return false;
    const bool synced = ::fsync(own) == 0;
    const int saved = errno;
    ::close(own);
    errno = saved;
    if (!synced) return false;
  }
  if (existing == ReplaceExisting::Yes) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
  } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL leads to the link fallback, which also fails with EEXIST when the target is taken.
    if (errno != EINVAL) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
  }
  // Set before the folder sync, so a failure there still reports the move.
  placed = true;
  return SyncFolderOf(to);
}

}  // namespace Storage
