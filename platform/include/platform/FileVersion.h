#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

namespace Platform {

// What identifies one version of a file or folder, for caches that keep what was read from it: a file
// written anew or changed in place, and a folder that gained, lost or renamed an entry, differ in at least
// one of these.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileVersion& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
  bool operator!=(const FileVersion& o) const { return !(*this == o); }
};

inline FileVersion versionOf(const struct stat& st) {
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace Platform
