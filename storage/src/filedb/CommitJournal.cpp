#include "CommitJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <log4cxx/logger.h>

namespace Storage {

namespace {

log4cxx::LoggerPtr logger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("storage.filedb.CommitJournal");
  return l;
}

// Journal file: a head page (kHead), one slot of kPageSize bytes per changed page, the directory (per slot: page
// number, checksum before, checksum after) and the trailer (size before, size after, slot count, checksum of
// directory and sizes, kTail). Only a journal with its trailer and matching checksums is complete.
const char kHead[8] = {'K', 'Y', 'R', 'F', 'D', 'B', 'J', '2'};
const char kTail[8] = {'K', 'Y', 'R', 'F', 'D', 'B', 'J', 'E'};
constexpr uint64_t kEntrySize = 24;
constexpr uint64_t kTrailerSize = 40;
constexpr size_t kChunkEntries = 2048;
constexpr size_t kRunPages = 64;

uint64_t mix(uint64_t h, uint64_t word) {
  h ^= word * 0x87c37b91114253d5ull;
  h = (h << 31) | (h >> 33);
  return h * 0x4cf5ad432745937full + 0x52dce729u;
}

uint64_t checksum(const uint8_t* data, size_t length, uint64_t h = 0x9e3779b97f4a7c15ull) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = mix(h, word);
  }
  uint64_t rest = 0;
  std::memcpy(&rest, data + i, length - i);
  h = mix(h, rest ^ (static_cast<uint64_t>(length) << 48));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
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

void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t slotOffset(uint64_t slot) { return (slot + 1) * CommitJournal::kPageSize; }

}  // namespace

CommitJournal::CommitJournal(int fd, uint64_t physicalSize, std::string path, bool durable)
    : fd_(fd), physicalSize_(physicalSize), size_(physicalSize), path_(std::move(path)), durable_(durable) {}

CommitJournal::CommitJournal(int fd, std::string path, int journalFd)
    : fd_(fd), path_(std::move(path)), journalFd_(journalFd), persisted_(true) {}

CommitJournal::~CommitJournal() {
  if (journalFd_ >= 0) ::close(journalFd_);
  if (journalFd_ >= 0 && !persisted_) ::unlink(path_.c_str());
}

bool CommitJournal::openFile() {
  if (journalFd_ >= 0) return true;
  // A journal of another database left at this name (see settle) gives way to this commit's.
  journalFd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (journalFd_ < 0) return false;
  std::vector<uint8_t> head(kPageSize, 0);
  std::memcpy(head.data(), kHead, sizeof(kHead));
  return pwriteAll(journalFd_, head.data(), head.size(), 0);
}

bool CommitJournal::readDatabase(uint64_t offset, uint8_t* out, size_t length) const {
  size_t got = 0;
  if (!preadAll(fd_, out, length, offset, got)) return false;
  std::fill(out + got, out + length, 0);
  return true;
}

bool CommitJournal::readSlot(uint64_t slot, uint8_t* out) const {
  size_t got = 0;
  return preadAll(journalFd_, out, kPageSize, slotOffset(slot), got) && got == kPageSize;
}

bool CommitJournal::spill(Cached& page) {
  if (!openFile() || !pwriteAll(journalFd_, page.bytes.data(), kPageSize, slotOffset(pages_[page.number].slot))) {
    return false;
  }
  pages_[page.number].after = checksum(page.bytes.data(), kPageSize);
  return true;
}

uint8_t* CommitJournal::cached(uint64_t number) {
  auto hit = cacheIndex_.find(number);
  if (hit != cacheIndex_.end()) {
    cache_.splice(cache_.begin(), cache_, hit->second);
    return cache_.front().bytes.data();
  }
  std::vector<uint8_t> bytes;
  if (cache_.size() >= kCachePages) {
    Cached& last = cache_.back();
    if (!spill(last)) return nullptr;
    bytes = std::move(last.bytes);
    cacheIndex_.erase(last.number);
    cache_.pop_back();
  }
  bytes.resize(kPageSize);
  auto known = pages_.find(number);
  if (known != pages_.end()) {
    if (!readSlot(known->second.slot, bytes.data())) return nullptr;
  } else {
    if (!readDatabase(number * kPageSize, bytes.data(), kPageSize)) return nullptr;
    pages_.emplace(number, Page{order_.size(), checksum(bytes.data(), kPageSize), 0});
    order_.push_back(number);
  }
  cache_.push_front(Cached{number, std::move(bytes)});
  cacheIndex_[number] = cache_.begin();
  return cache_.front().bytes.data();
}

bool CommitJournal::read(uint64_t offset, void* buffer, size_t length) {
  if (offset + length > size()) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint64_t number = offset / kPageSize;
    const size_t within = static_cast<size_t>(offset % kPageSize);
    const size_t n = std::min(length, kPageSize - within);
    auto hit = cacheIndex_.find(number);
    if (hit != cacheIndex_.end()) {
      std::memcpy(out, hit->second->bytes.data() + within, n);
    } else if (auto known = pages_.find(number); known != pages_.end()) {
      size_t got = 0;
      if (!preadAll(journalFd_, out, n, slotOffset(known->second.slot) + within, got) || got != n) return false;
    } else if (!readDatabase(offset, out, n)) {
      return false;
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
    uint8_t* page = cached(number);
    if (page == nullptr) return false;
    std::memcpy(page + within, in, n);
    in += n;
    offset += n;
    length -= n;
  }
  size_ = std::max(size_, offset);
  return true;
}

void CommitJournal::grow(uint64_t size) { size_ = std::max(size_, size); }

bool CommitJournal::persist() {
  // The header page is always in: its old checksum is what ties the journal to the file it was made for.
  if (cached(0) == nullptr) return false;
  for (Cached& page : cache_) {
    if (!spill(page)) return false;
  }
  uint64_t at = slotOffset(order_.size());
  uint64_t sum = 0x9e3779b97f4a7c15ull;
  std::vector<uint8_t> chunk;
  chunk.reserve(kChunkEntries * kEntrySize);
  for (size_t slot = 0; slot < order_.size(); ++slot) {
    const Page& page = pages_[order_[slot]];
    uint8_t entry[kEntrySize];
    put64(entry, order_[slot]);
    put64(entry + 8, page.before);
    put64(entry + 16, page.after);
    sum = checksum(entry, sizeof(entry), sum);
    chunk.insert(chunk.end(), entry, entry + sizeof(entry));
    if (chunk.size() >= kChunkEntries * kEntrySize) {
      if (!pwriteAll(journalFd_, chunk.data(), chunk.size(), at)) return false;
      at += chunk.size();
      chunk.clear();
    }
  }
  uint8_t trailer[kTrailerSize];
  put64(trailer, physicalSize_);
  put64(trailer + 8, size());
  put64(trailer + 16, order_.size());
  put64(trailer + 24, checksum(trailer, 24, sum));
  std::memcpy(trailer + 32, kTail, sizeof(kTail));
  chunk.insert(chunk.end(), trailer, trailer + sizeof(trailer));
  if (!pwriteAll(journalFd_, chunk.data(), chunk.size(), at) ||
      (durable_ && (::fsync(journalFd_) != 0 || !syncFolderOf(path_)))) {
    return false;
  }
  persisted_ = true;
  return true;
}

bool CommitJournal::apply() {
  // Every page is in the journal file by now (persist spilled the cache): copy runs of consecutive pages at once.
  const uint64_t end = size();
  if (size_ > physicalSize_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return false;
  std::vector<uint8_t> buffer(kRunPages * kPageSize);
  for (size_t slot = 0; slot < order_.size();) {
    size_t run = 1;
    while (run < kRunPages && slot + run < order_.size() && order_[slot + run] == order_[slot] + run) ++run;
    size_t got = 0;
    if (!preadAll(journalFd_, buffer.data(), run * kPageSize, slotOffset(slot), got) || got != run * kPageSize) {
      return false;
    }
    const uint64_t offset = order_[slot] * kPageSize;
    if (!pwriteAll(fd_, buffer.data(), static_cast<size_t>(std::min<uint64_t>(run * kPageSize, end - offset)), offset)) {
      return false;
    }
    slot += run;
  }
  if (durable_ && ::fsync(fd_) != 0) return false;
  physicalSize_ = end;
  return true;
}

bool CommitJournal::remove() {
  if (journalFd_ >= 0) ::close(journalFd_);
  journalFd_ = -1;
  persisted_ = true;
  const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  if (durable_) syncFolderOf(path_);
  return removed;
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

bool CommitJournal::settle(const std::string& databasePath, int fd, bool writable,
                           std::unique_ptr<CommitJournal>& reading) {
  reading.reset();
  const std::string path = pathFor(databasePath);
  const int journalFd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (journalFd < 0) return errno == ENOENT;
  std::unique_ptr<CommitJournal> journal(new CommitJournal(fd, path, journalFd));

  // Complete: head, trailer, directory checksum and every page's checksum agree.
  struct stat st {};
  struct stat db {};
  if (::fstat(journalFd, &st) != 0 || ::fstat(fd, &db) != 0) return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  uint8_t head[sizeof(kHead)] = {};
  uint8_t trailer[kTrailerSize] = {};
  size_t got = 0;
  bool complete = length >= kPageSize + kTrailerSize;
  if (complete) {
    size_t gotTrailer = 0;
    if (!preadAll(journalFd, head, sizeof(head), 0, got) ||
        !preadAll(journalFd, trailer, sizeof(trailer), length - kTrailerSize, gotTrailer)) {
      return false;
    }
    const uint64_t count = get64(trailer + 16);
    complete = std::memcmp(head, kHead, sizeof(kHead)) == 0 &&
               std::memcmp(trailer + 32, kTail, sizeof(kTail)) == 0 &&
               count == (length - kPageSize - kTrailerSize) / (kPageSize + kEntrySize) &&
               length == kPageSize + count * (kPageSize + kEntrySize) + kTrailerSize;
  }
  uint64_t before = 0;
  uint64_t after = 0;
  if (complete) {
    before = get64(trailer);
    after = get64(trailer + 8);
    const uint64_t count = get64(trailer + 16);
    journal->order_.reserve(count);
    uint64_t sum = 0x9e3779b97f4a7c15ull;
    std::vector<uint8_t> chunk(kChunkEntries * kEntrySize);
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min<uint64_t>(kChunkEntries, count - done);
      if (!preadAll(journalFd, chunk.data(), n * kEntrySize, slotOffset(count) + done * kEntrySize, got)) return false;
      if (got != n * kEntrySize) break;
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* entry = &chunk[i * kEntrySize];
        sum = checksum(entry, kEntrySize, sum);
        const uint64_t number = get64(entry);
        journal->pages_[number] = Page{done + i, get64(entry + 8), get64(entry + 16)};
        journal->order_.push_back(number);
      }
      done += n;
    }
    complete = journal->order_.size() == count && journal->pages_.size() == count &&
               checksum(trailer, 24, sum) == get64(trailer + 24) && after >= before;
    std::vector<uint8_t> page(kPageSize);
    for (uint64_t slot = 0; complete && slot < count; ++slot) {
      if (!journal->readSlot(slot, page.data())) return false;
      complete = checksum(page.data(), kPageSize) == journal->pages_[journal->order_[slot]].after;
    }
  }
  if (!complete) {
    // Cut short by a crash before the database file was touched: nothing to finish.
    if (!writable) return true;
    LOG4CXX_INFO(logger(), "dropping the incomplete commit journal " << path);
    journal.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    syncFolderOf(path);
    return true;
  }

  // Belongs to this file: every page it names holds its content from before the commit or from after it.
  const uint64_t size = static_cast<uint64_t>(db.st_size);
  bool belongs = size >= before && size <= after;
  std::vector<uint8_t> page(kPageSize);
  for (uint64_t slot = 0; belongs && slot < journal->order_.size(); ++slot) {
    const uint64_t number = journal->order_[slot];
    if (!journal->readDatabase(number * kPageSize, page.data(), kPageSize)) return false;
    const uint64_t now = checksum(page.data(), kPageSize);
    const Page& expected = journal->pages_[number];
    belongs = now == expected.before || now == expected.after;
  }
  if (!belongs) {
    LOG4CXX_WARN(logger(), "commit journal " << path << " was not made for the database file " << databasePath
                                             << "; it is left as it is and not applied");
    return true;
  }
  journal->physicalSize_ = size;
  journal->size_ = after;
  if (!writable) {
    reading = std::move(journal);
    return true;
  }
  LOG4CXX_INFO(logger(), "finishing the commit journal " << path);
  return journal->apply() && journal->remove();
}

}  // namespace Storage
