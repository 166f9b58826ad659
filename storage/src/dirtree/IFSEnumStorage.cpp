/*
 * Walks one folder and hands out one entry per call of Next. The handle opened by the first call
 * carries the position between calls and is closed by the destructor. The end of the list and any
 * failure to open or read set the same flag, so after the first E_FAIL the object stays finished.
 */
#include "IFSEnumStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PathText.h"

namespace Storage {

IFSEnumStorage::IFSEnumStorage(std::string systemPath) : systemPath_(std::move(systemPath)) {}

IFSEnumStorage::~IFSEnumStorage() {
  if (dir_ != nullptr) ::closedir(dir_);
}

StorageResult IFSEnumStorage::Next(std::wstring& name, bool& isStream, uint64_t& size) {
  if (failed_) return E_FAIL;
  if (dir_ == nullptr) {
    int fd = ::open(systemPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      // Recorded before the close, which could overwrite errno.
      SetLastSystemErrorFromErrno(errno);
      if (fd >= 0) ::close(fd);
      failed_ = true;
      return E_FAIL;
    }
  }
  for (;;) {
    // readdir returns null both at the end and on error, and only a changed errno tells them
    // apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      SetLastSystemErrorFromErrno(errno != 0 ? errno : ENOENT);
      failed_ = true;
      return E_FAIL;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::wstring wide;
    // A name that is not UTF-8 could not be opened through a wide name either.
    if (!WidePath(entry->d_name, wide)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    name = wide;
    // Whatever is not a folder counts as a stream, a link too, with the link's own size.
    isStream = !S_ISDIR(st.st_mode);
    size = isStream ? static_cast<uint64_t>(st.st_size) : 0;
    return S_OK;
  }
}

}  // namespace Storage
