#include "CommitJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Storage {

namespace {

const char kHead[8] = {'K', 'Y', 'R', 'F', 'D', 'B', 'J', '1'};
const char kTail[8] = {'K', 'Y', 'R', 'F', 'D', 'B', 'J', 'E'};

uint64_t fnv1a(const uint8_t* data, size_t length, uint64_t h = 0xcbf29ce484222325ull) {
  for (size_t i = 0; i < length; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

bool preadAll(int fd, uint8_t* buffer, size_t length, uint64_t offset, size_t& got) {
  got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool pwriteAll(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  std::memcpy(&out[at], &v, 8);
}

uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

CommitJournal::CommitJournal(int fd, uint64_t physicalSize) : fd_(fd), physicalSize_(physicalSize), size_(physicalSize) {}

std::vector<uint8_t>& CommitJournal::page(uint64_t number) {
  auto hit = pages_.find(number);
  if (hit != pages_.end()) return hit->second;
  std::vector<uint8_t> bytes(kPageSize, 0);
  size_t got = 0;
  if (number * kPageSize < physicalSize_ && !preadAll(fd_, bytes.data(), kPageSize, number * kPageSize, got)) {
    throw std::runtime_error("Error reading from DB file");
  }
  return pages_.emplace(number, std::move(bytes)).first->second;
}

bool CommitJournal::read(uint64_t offset, void* buffer, size_t length) {
  if (offset + length > std::max(size_, physicalSize_)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint64_t number = offset / kPageSize;
    const size_t within = static_cast<size_t>(offset % kPageSize);
    const size_t n = std::min(length, kPageSize - within);
    auto hit = pages_.find(number);
    if (hit != pages_.end()) {
      std::memcpy(out, hit->second.data() + within, n);
    } else {
      size_t got = 0;
      if (!preadAll(fd_, out, n, offset, got)) return false;
      std::fill(out + got, out + n, 0);
    }
    out += n;
    offset += n;
    length -= n;
  }
  return true;
}

bool CommitJournal::write(uint64_t offset, const void* bytes, size_t length) {
  const auto* in = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const uint64_t number = offset / kPageSize;
    const size_t within = static_cast<size_t>(offset % kPageSize);
    const size_t n = std::min(length, kPageSize - within);
    std::memcpy(page(number).data() + within, in, n);
    in += n;
    offset += n;
    length -= n;
  }
  size_ = std::max(size_, offset);
  return true;
}

void CommitJournal::grow(uint64_t size) { size_ = std::max(size_, size); }

bool CommitJournal::persist(const std::string& path) {
  std::vector<uint8_t> out(kHead, kHead + 8);
  put64(out, size_);
  put64(out, pages_.size());
  for (const auto& p : pages_) {
    put64(out, p.first);
    out.insert(out.end(), p.second.begin(), p.second.end());
  }
  put64(out, fnv1a(out.data(), out.size()));
  out.insert(out.end(), kTail, kTail + 8);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = pwriteAll(fd, out.data(), out.size(), 0) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && syncFolderOf(path);
}

bool CommitJournal::apply() {
  if (size_ > physicalSize_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return false;
  for (const auto& p : pages_) {
    if (!pwriteAll(fd_, p.second.data(), kPageSize, p.first * kPageSize)) return false;
  }
  if (::fsync(fd_) != 0) return false;
  physicalSize_ = std::max(physicalSize_, size_);
  return true;
}

bool CommitJournal::syncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool CommitJournal::recover(const std::string& databasePath) {
  const std::string path = pathFor(databasePath);
  const int jfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (jfd < 0) return errno == ENOENT;
  struct stat st {};
  std::vector<uint8_t> bytes;
  bool readOk = ::fstat(jfd, &st) == 0;
  if (readOk) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    readOk = preadAll(jfd, bytes.data(), bytes.size(), 0, got) && got == bytes.size();
  }
  ::close(jfd);
  if (!readOk) return false;
  // A journal is complete only with its head, its checksum and its tail; anything less was cut off by a crash
  // before the database file was touched.
  bool complete = bytes.size() >= 40 && std::memcmp(bytes.data(), kHead, 8) == 0 &&
                  std::memcmp(bytes.data() + bytes.size() - 8, kTail, 8) == 0;
  uint64_t count = 0;
  if (complete) {
    count = get64(&bytes[16]);
    complete = count <= (bytes.size() - 40) / (8 + kPageSize) &&
               bytes.size() == 40 + count * (8 + kPageSize) &&
               get64(&bytes[bytes.size() - 16]) == fnv1a(bytes.data(), bytes.size() - 16);
  }
  if (complete) {
    const int fd = ::open(databasePath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    const uint64_t size = get64(&bytes[8]);
    struct stat dst {};
    ok = ::fstat(fd, &dst) == 0;
    if (ok && size > static_cast<uint64_t>(dst.st_size)) ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (uint64_t i = 0; ok && i < count; ++i) {
      const uint8_t* p = &bytes[24 + i * (8 + kPageSize)];
      ok = pwriteAll(fd, p + 8, kPageSize, get64(p) * kPageSize);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  syncFolderOf(path);
  return true;
}

}  // namespace Storage
