/*
 * Adapts a POSIX file descriptor to the stream interface, turning system call results into S_OK or
 * E_FAIL. Read, Write, Seek and Tell share the kernel's file position, so their order matters,
 * whereas GetSize and GetModificationTime use fstat and leave it alone. A failing system call has
 * its errno recorded; a negative descriptor fails at once with nothing recorded.
 */
#include "IFSStream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Storage {

IFSStream::IFSStream(int fd, bool writable) : fd_(fd), writable_(writable) {}

IFSStream::~IFSStream() {
  if (fd_ >= 0) ::close(fd_);
}

StorageResult IFSStream::Read(void* buffer, uint32_t count, uint64_t& read) {
  read = 0;
  if (fd_ < 0) return E_FAIL;
  auto* bytes = static_cast<unsigned char*>(buffer);
  // One read may return fewer bytes than asked for, so the loop goes on until count is met or the
  // file ends. After an error, read still tells how many bytes arrived.
  while (read < count) {
    ssize_t n = ::read(fd_, bytes + read, count - read);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      return E_FAIL;
    }
    // End of file is success: asking for 100 bytes with 30 left gives S_OK and read == 30.
    if (n == 0) break;
    read += static_cast<uint64_t>(n);
  }
  return S_OK;
}

StorageResult IFSStream::Write(const void* buffer, uint32_t count, uint64_t& written) {
  written = 0;
  if (fd_ < 0) return E_FAIL;
  // Checked before the loop, so even a zero count fails on a read-only stream.
  if (!writable_) {
    SetLastSystemErrorFromErrno(EBADF);
    return E_FAIL;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (written < count) {
    ssize_t n = ::write(fd_, bytes + written, count - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastSystemErrorFromErrno(errno);
      return E_FAIL;
    }
    written += static_cast<uint64_t>(n);
  }
  return S_OK;
}

StorageResult IFSStream::Seek(int64_t offset, int origin) {
  if (fd_ < 0) return E_FAIL;
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: SetLastSystemErrorFromErrno(EINVAL); return E_FAIL;
  }
  if (::lseek(fd_, static_cast<off_t>(offset), whence) < 0) {
    SetLastSystemErrorFromErrno(errno);
    return E_FAIL;
  }
  return S_OK;
}

StorageResult IFSStream::Tell(uint64_t& position) {
  position = 0;
  if (fd_ < 0) return E_FAIL;
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) {
    SetLastSystemErrorFromErrno(errno);
    return E_FAIL;
  }
  position = static_cast<uint64_t>(at);
  return S_OK;
}

StorageResult IFSStream::GetSize(uint64_t& size) {
  size = 0;
  struct stat st;
  if (fd_ < 0) return E_FAIL;
  if (::fstat(fd_, &st) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return E_FAIL;
  }
  size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

StorageResult IFSStream::GetModificationTime(int64_t& seconds) {
  seconds = 0;
  struct stat st;
  if (fd_ < 0) return E_FAIL;
  if (::fstat(fd_, &st) != 0) {
    SetLastSystemErrorFromErrno(errno);
    return E_FAIL;
  }
  // Seconds since the epoch are UTC by definition; no local-time step in between.
  seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  return S_OK;
}

}  // namespace Storage
