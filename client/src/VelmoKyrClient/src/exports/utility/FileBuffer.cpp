#include "exports/utility/FileBuffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/lifecycle/Lifecycle.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

constexpr std::uint64_t kMiB = 1048576;

DLLException invalidArgument(const wchar_t* name) {
  return DLLException(MsgLib::message(KYRMSG_CLI_INVARG, name), 2000);
}

struct Entry {
  std::string name;
  struct timespec written;
  std::uint64_t size;
};

bool newer(const Entry& a, const Entry& b) {
  if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec > b.written.tv_sec;
  return a.written.tv_nsec > b.written.tv_nsec;
}

}  // namespace

std::uint64_t trimFileBuffer(const std::string& folder, int limit) {
  // An empty folder would be the modelling system's working folder, and a budget of nothing would empty it:
  // both are refused rather than taken literally.
  if (folder.empty()) throw invalidArgument(L"folder");
  if (limit < 1) throw invalidArgument(L"limit");
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  std::vector<Entry> entries;
  {
    // The listing and the removals go through one open folder, so that a folder renamed or replaced
    // meanwhile is not the one files are removed from.
    const int listing = ::dup(directory);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      if (listing >= 0) ::close(listing);
      ::close(directory);
      return 0;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name.compare(0, 2, "..") == 0) continue;
      if (entries.size() >= kMostBufferEntries) {
        ::closedir(dir);
        ::close(directory);
        throw invalidArgument(L"folder");
      }
      struct stat info;
      if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
      entries.push_back({name, info.st_mtim, static_cast<std::uint64_t>(info.st_size)});
    }
    ::closedir(dir);
  }
  std::stable_sort(entries.begin(), entries.end(), newer);
  std::uint64_t kept = 0;
  const auto budget = static_cast<std::uint64_t>(limit);
  for (const Entry& e : entries) {
    if ((kept + e.size) / kMiB < budget) {
      kept += e.size;
    } else {
      // A file that cannot be removed stays, uncounted, as it would be gone had the removal worked.
      ::unlinkat(directory, e.name.c_str(), 0);
    }
  }
  ::close(directory);
  return kept;
}

int manageFileBuffer(const char* folder, int limit, int* used) {
  return guardedInstanceExport([&] {
    const std::wstring path = convertArgument(folder);
    if (used == nullptr) throw invalidArgument(L"used");
    const std::uint64_t kept = trimFileBuffer(KYRCommon::wideStringToLocal(path), limit);
    *used = static_cast<int>(kept / kMiB);
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
