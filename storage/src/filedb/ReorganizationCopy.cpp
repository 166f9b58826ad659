/*
 * Clears away the temporary file that a dead reorganisation left beside its database. The path is
 * first resolved through links, because the copy's name is built on the real file's. The candidate
 * is then opened and judged through one descriptor, and it is unlinked only when it passes.
 */
#include "ReorganizationCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <log4cxx/logger.h>

#include "CommitJournal.h"
#include "DurableReplace.h"
#include "Layout.h"

namespace Storage {

namespace {

log4cxx::LoggerPtr reorganizationCopyLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("storage.filedb.ReorganizationCopy");
  return l;
}

// A copy's header is written after its first structures, so a copy cut short may still begin with zeros.
bool beginsLikeACopy(uint32_t word) {
  if (word == 0) return true;
  for (uint32_t magic : {Layout<uint32_t>::kMagic, Layout<uint64_t>::kMagic}) {
    // The swapped form admits a copy written in the other byte order.
    if (word == magic || word == __builtin_bswap32(magic)) return true;
  }
  return false;
}

}  // namespace

std::string databaseFileOf(const std::string& databasePath) {
  char* real = ::realpath(databasePath.c_str(), nullptr);
  if (!real) return databasePath;
  // realpath allocates its result with malloc, so it is copied and then released with free.
  std::string resolved(real);
  std::free(real);
  return resolved;
}

std::string reorganizationCopyFor(const std::string& databasePath) { return databasePath + ".~dbf"; }

void removeLeftoverReorganizationCopy(const std::string& databasePath) {
  const std::string path = reorganizationCopyFor(databaseFileOf(databasePath));
  // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO of that name from
  // hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  uint8_t head[4] = {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  // A file of one to three bytes fails the pread test and stays.
  const bool ours = regular && (st.st_size == 0 || (::pread(fd, head, sizeof(head), 0) == sizeof(head) && [&] {
                                  uint32_t word;
                                  std::memcpy(&word, head, sizeof(word));
                                  return beginsLikeACopy(word);
                                }()));
  ::close(fd);
  if (!ours) return;
  LOG4CXX_INFO(reorganizationCopyLogger(), "removing the reorganisation copy " << path << " left by a process that ended mid-way");
  if (::unlink(path.c_str()) == 0) SyncFolderOf(path);
}

}  // namespace Storage
