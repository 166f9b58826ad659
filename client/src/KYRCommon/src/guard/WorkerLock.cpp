#include "guard/WorkerLock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "KYRCommon/TextConversion.h"
#include "common/SystemError.h"

namespace KYRCommon {
namespace {

// Longest lock file name we make; well below the 255 bytes a path component may hold.
constexpr size_t kMaxFileName = 160;

// A folder that cannot be made or opened: the caller may try the other one.
struct Unusable {
  std::string reason;
};

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

Unusable unusable(const std::string& what, const std::filesystem::path& path, int error) {
  return Unusable{what + " " + quoted(path) + ": " + Common::errnoText(error)};
}

// Opens the lock file in `folder`, making the folder when it is missing. Throws Unusable when the folder
// cannot be made or opened, WorkerLockError when it is not safe to share.
Common::Descriptor openLockFile(const std::filesystem::path& folder, const std::string& fileName,
                                const std::string& lockText) {
  if (::mkdir(folder.c_str(), 0770) == 0) {
    // The mode the umask left is not the one the group needs; setgid keeps the folder's group on its files.
    if (::chmod(folder.c_str(), 02770) != 0) throw unusable("cannot set the mode of", folder, errno);
  } else if (errno != EEXIST) {
    throw unusable("cannot create", folder, errno);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throw unusable("cannot examine", folder, errno);
  if (S_ISLNK(st.st_mode)) {
    throw WorkerLockError("the lock folder " + quoted(folder) + " is a symbolic link; lock '" + lockText +
                          "' not taken");
  }
  Common::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw unusable("cannot open", folder, errno);
  if (::fstat(dir.get(), &st) != 0) throw unusable("cannot examine", folder, errno);
  if ((st.st_mode & 0007) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw WorkerLockError("the lock folder " + quoted(folder) + " is open to users outside the worker group (mode " +
                          mode + "); lock '" + lockText + "' not taken");
  }
  // A read-only descriptor is enough for flock, so a lock file made by another member of the group serves.
  Common::Descriptor file(::openat(dir.get(), fileName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (file.get() < 0) throw unusable("cannot open the lock file in", folder, errno);
  if (::fstat(file.get(), &st) != 0) throw unusable("cannot examine the lock file in", folder, errno);
  if (!S_ISREG(st.st_mode)) throw unusable("the lock file is no plain file in", folder, EINVAL);
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0660) ::fchmod(file.get(), 0660);
  return file;
}

}  // namespace

WorkerLockSettings WorkerLockSettings::forWorkspace(const std::filesystem::path& workspace) {
  WorkerLockSettings settings;
  settings.globalFolder = workspace / ".locks";
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') settings.localFolder = std::filesystem::path(runtime) / "velmokyr-locks";
  return settings;
}

std::string WorkerLock::fileNameOf(const std::wstring& lockName) {
  const std::string utf8 = wideStringToUtf8ForLog(lockName);
  std::string name;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || (c == '.' && i != 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      name += hex;
    }
  }
  if (name.size() > kMaxFileName) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across builds and processes
    for (unsigned char c : utf8) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    char tail[20];
    std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
    name.resize(kMaxFileName - 17);
    name += tail;
  }
  return name + ".lock";
}

WorkerLock::WorkerLock(const WorkerLockSettings& settings, const std::wstring& lockName) {
  const std::string lockText = wideStringToUtf8ForLog(lockName);
  const std::string fileName = fileNameOf(lockName);
  std::string reasons;
  for (const std::filesystem::path* folder : {&settings.globalFolder, &settings.localFolder}) {
    if (folder->empty()) continue;
    try {
      fd_ = openLockFile(*folder, fileName, lockText);
      path_ = *folder / fileName;
      break;
    } catch (const Unusable& failure) {
      reasons += (reasons.empty() ? "" : "; ") + failure.reason;
    }
  }
  if (fd_.get() < 0) {
    throw WorkerLockError("cannot take lock '" + lockText + "': " + (reasons.empty() ? "no lock folder" : reasons));
  }

  const auto deadline = std::chrono::steady_clock::now() + settings.maxWait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      throw WorkerLockError("cannot take lock '" + lockText + "' on " + quoted(path_) + ": " +
                            Common::errnoText(errno));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw WorkerLockError("timed out after " + std::to_string(settings.maxWait.count()) +
                            " ms waiting for lock '" + lockText + "' on " + quoted(path_));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace KYRCommon
