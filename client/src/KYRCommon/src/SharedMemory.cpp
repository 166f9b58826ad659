/*
 * Makes or opens a named block of POSIX shared memory and maps it for reading and writing. Create
 * and Open both work on a closed object and finish in map, which takes over the descriptor. Close
 * ends this object's mapping, while Unlink removes the name and works only for the object that
 * created it, even after Close.
 */
#include "KYRCommon/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KYRCommon/TextConversion.h"

namespace HBXThread {

namespace {

const size_t kMaxName = 200;

// "/" + name, or "" for a name the system would read otherwise (empty, with "/", too long).
std::string systemName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName || name.find('/') != std::string::npos || name == "." ||
      name == "..")
    return std::string();
  return "/" + name;
}

}  // namespace

SharedMemory::~SharedMemory() { Close(); }

int SharedMemory::Create(const wchar_t* name, int size) {
  return name ? Create(KYRCommon::wideCharsToUtf8(name).c_str(), size) : -1;
}

int SharedMemory::Open(const wchar_t* name, int size) {
  return name ? Open(KYRCommon::wideCharsToUtf8(name).c_str(), size) : -1;
}

int SharedMemory::Create(const char* name, int size) {
  if (fd_ >= 0 || name == nullptr || size <= 0) return -1;
  const std::string path = systemName(name);
  if (path.empty()) return -1;
  // O_EXCL makes an existing name an error, so a successful call means a new block. If a later
  // step fails, the name is removed again and no half-made block stays behind.
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The mode is owner-only whatever the process's umask; fchmod makes sure of it.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, size) != 0 || map(fd, static_cast<size_t>(size)) != 0) {
    ::close(fd);
    shm_unlink(path.c_str());
    return -1;
  }
  created_ = path;
  return 0;
}

// The size argument is ignored; the block's real size is mapped. A block is accepted only if it is
// a non-empty regular file of the effective user without group or other permissions: mode 0640
// leaves 040 after the mask and is refused.
int SharedMemory::Open(const char* name, int) {
  if (fd_ >= 0 || name == nullptr) return -1;
  const std::string path = systemName(name);
  if (path.empty()) return -1;
  const int fd = shm_open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
      info.st_size <= 0 || map(fd, static_cast<size_t>(info.st_size)) != 0) {
    ::close(fd);
    return -1;
  }
  return 0;
}

// The fields change only after mmap succeeds. On failure the descriptor still belongs to the
// caller, which closes it.
int SharedMemory::map(int fd, size_t size) {
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return -1;
  address_ = address;
  size_ = size;
  fd_ = fd;
  return 0;
}

// Resets every field it releases, so a second call, such as the destructor's, does nothing. The
// created name is kept for Unlink.
int SharedMemory::Close() {
  if (address_ != nullptr) munmap(address_, size_);
  if (fd_ >= 0) ::close(fd_);
  address_ = nullptr;
  size_ = 0;
  fd_ = -1;
  return 0;
}

int SharedMemory::Unlink() {
  if (created_.empty()) return -1;
  const int rc = shm_unlink(created_.c_str());
  // Forgotten even if the removal failed, so a second call returns -1 and cannot remove a later
  // block of the same name.
  created_.clear();
  return rc == 0 ? 0 : -1;
}

}  // namespace HBXThread
