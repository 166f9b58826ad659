#pragma once

#include <sys/stat.h>

#include <time.h>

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

// File times advance in the file system's clock ticks (a few milliseconds here, seconds elsewhere), so a file
// changed again within the tick it was read in keeps every field of its version. A cache keeps only what
// it read from a version whose times are at least `marginSeconds` old; a newer one is read again next time.
inline bool isSettled(const FileVersion& v, time_t marginSeconds = 2) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto older = [&](const timespec& t) {
    return now.tv_sec - t.tv_sec > marginSeconds ||
           (now.tv_sec - t.tv_sec == marginSeconds && now.tv_nsec >= t.tv_nsec);
  };
  return older(v.modified) && older(v.changed);
}

}  // namespace Platform
