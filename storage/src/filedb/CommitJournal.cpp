#include "CommitJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <log4cxx/logger.h>

#include "DurableReplace.h"

namespace Storage {

namespace {

log4cxx::LoggerPtr commitJournalLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("storage.filedb.CommitJournal");
  return l;
}

// Journal file: kHead, then one entry per write in the order made (database offset, length, the bytes), then the
// trailer (size before, size after, entry count, checksums of the database's first page before and after, whether
// the bytes are summed, the checksum, kTail). Only a journal with its trailer and a matching checksum is complete.
// The checksum covers the entries' headers and the trailer's fields; a durable journal's covers every byte before
// it, as a machine that stops may leave the trailer on the disk and not all that precedes it. A journal that is not
// synced guards against the process dying only, which leaves the file a prefix of what was written: the trailer,
// written last, shows that everything before it is there.
const char kHead[8] = {'K', 'Y', 'R', 'F', 'D', 'B', 'J', '3'};
const char kTail[8] = {'K', 'Y', 'R', 'F', 'D', 'B', 'J', 'E'};
constexpr uint64_t kHeadSize = sizeof(kHead);
constexpr uint64_t kEntryHeaderSize = 16;
constexpr uint64_t kTrailerSize = 64;
constexpr uint64_t kTrailerSummed = 48;  // the trailer's fields before its checksum
// The most of the journal file read or copied at once.
constexpr size_t kChunk = size_t{256} << 10;

uint32_t crc(uint32_t sum, const uint8_t* data, size_t length) { return static_cast<uint32_t>(crc32_z(sum, data, length)); }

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

// Reads a journal file front to back in chunks.
class LogReader {
public:
  LogReader(int fd, uint64_t from, uint64_t end) : fd_(fd), at_(from), end_(end) {}
  // False when the file cannot be read or ends before n more bytes.
  bool next(uint8_t* out, size_t n) {
    while (n > 0) {
      if (used_ == chunk_.size() && !fill()) return false;
      const size_t take = std::min(n, chunk_.size() - used_);
      std::memcpy(out, chunk_.data() + used_, take);
      used_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  bool skip(uint64_t n) {
    const uint64_t buffered = chunk_.size() - used_;
    if (n <= buffered) {
      used_ += static_cast<size_t>(n);
      return true;
    }
    if (n - buffered > end_ - at_) return false;
    at_ += n - buffered;
    used_ = chunk_.size();
    return true;
  }
  uint64_t position() const { return at_ - (chunk_.size() - used_); }

private:
  bool fill() {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end_ - at_));
    if (want == 0) return false;
    chunk_.resize(want);
    size_t got = 0;
    if (!preadAll(fd_, chunk_.data(), want, at_, got) || got != want) return false;
    at_ += want;
    used_ = 0;
    return true;
  }
  int fd_;
  uint64_t at_;
  uint64_t end_;
  std::vector<uint8_t> chunk_;
  size_t used_ = 0;
};

}  // namespace

CommitJournal::CommitJournal(int fd, uint64_t physicalSize, std::string path, bool durable)
    : fd_(fd), physicalSize_(physicalSize), size_(physicalSize), path_(std::move(path)), durable_(durable) {
  log_.assign(kHead, kHead + kHeadSize);
}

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
  return journalFd_ >= 0;
}

bool CommitJournal::spill() {
  if (log_.empty()) return true;
  if (!openFile() || !pwriteAll(journalFd_, log_.data(), log_.size(), spilled_)) return false;
  if (durable_) crc_ = crc(crc_, log_.data(), log_.size());
  spilled_ += log_.size();
  log_.clear();
  return true;
}

bool CommitJournal::bytesAt(uint64_t at, uint8_t* out, size_t length) const {
  if (at >= spilled_) {
    std::memcpy(out, log_.data() + (at - spilled_), length);
    return true;
  }
  size_t got = 0;
  return preadAll(journalFd_, out, length, at, got) && got == length;
}

bool CommitJournal::readDatabase(uint64_t offset, uint8_t* out, size_t length) const {
  size_t got = 0;
  if (!preadAll(fd_, out, length, offset, got)) return false;
  std::fill(out + got, out + length, 0);
  return true;
}

bool CommitJournal::firstPage(bool overlaid, std::vector<uint8_t>& out) const {
  out.assign(kPageSize, 0);
  if (!readDatabase(0, out.data(), kPageSize)) return false;
  for (auto it = pieces_.begin(); overlaid && it != pieces_.end() && it->first < kPageSize; ++it) {
    const uint64_t end = std::min<uint64_t>(it->second.end, kPageSize);
    if (!bytesAt(it->second.at, out.data() + it->first, static_cast<size_t>(end - it->first))) return false;
  }
  return true;
}

void CommitJournal::place(uint64_t start, uint64_t end, uint64_t at) {
  // Cut what the new range covers out of the pieces it overlaps.
  auto it = pieces_.upper_bound(start);
  if (it != pieces_.begin() && std::prev(it)->second.end > start) --it;
  while (it != pieces_.end() && it->first < end) {
    const uint64_t pieceStart = it->first;
    const Piece piece = it->second;
    it = pieces_.erase(it);
    if (pieceStart < start) pieces_.emplace(pieceStart, Piece{start, piece.at});
    if (piece.end > end) it = pieces_.emplace(end, Piece{piece.end, piece.at + (end - pieceStart)}).first;
  }
  pieces_.emplace(start, Piece{end, at});
}

bool CommitJournal::read(uint64_t offset, void* buffer, size_t length) {
  if (offset + length > size()) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = offset + length;
  auto it = pieces_.upper_bound(offset);
  if (it != pieces_.begin() && std::prev(it)->second.end > offset) --it;
  while (offset < end) {
    if (it != pieces_.end() && it->first <= offset) {
      const uint64_t stop = std::min(end, it->second.end);
      if (!bytesAt(it->second.at + (offset - it->first), out, static_cast<size_t>(stop - offset))) return false;
      out += stop - offset;
      offset = stop;
      ++it;
      continue;
    }
    const uint64_t stop = it == pieces_.end() ? end : std::min(end, it->first);
    if (!readDatabase(offset, out, static_cast<size_t>(stop - offset))) return false;
    out += stop - offset;
    offset = stop;
  }
  return true;
}

bool CommitJournal::write(uint64_t offset, const void* bytes, size_t length) {
  if (persisted_) return false;
  if (length == 0) return true;
  const auto* in = static_cast<const uint8_t*>(bytes);
  const uint64_t end = offset + length;
  size_ = std::max(size_, end);
  // Bytes written again while memory still holds them are changed in place: no later entry covers them, so the
  // log replayed in order still ends with them.
  auto it = pieces_.upper_bound(offset);
  if (it != pieces_.begin()) {
    const auto& [start, piece] = *std::prev(it);
    if (piece.end >= end && piece.at >= spilled_) {
      std::memcpy(log_.data() + (piece.at - spilled_) + (offset - start), in, length);
      return true;
    }
  }
  uint8_t header[kEntryHeaderSize];
  put64(header, offset);
  put64(header + 8, length);
  if (log_.size() + sizeof(header) + length > kMemoryBound && !spill()) return false;
  const uint64_t at = spilled_ + log_.size() + sizeof(header);
  if (sizeof(header) + length > kMemoryBound) {
    // Too large to hold: straight to the journal file.
    if (!openFile() || !pwriteAll(journalFd_, header, sizeof(header), spilled_) ||
        !pwriteAll(journalFd_, in, length, spilled_ + sizeof(header))) {
      return false;
    }
    crc_ = durable_ ? crc(crc(crc_, header, sizeof(header)), in, length) : crc(crc_, header, sizeof(header));
    spilled_ += sizeof(header) + length;
  } else {
    // Held at its bound from the start: growing by copies would cost as much again as the writes themselves.
    if (log_.capacity() < kMemoryBound) log_.reserve(kMemoryBound);
    if (!durable_) crc_ = crc(crc_, header, sizeof(header));
    log_.insert(log_.end(), header, header + sizeof(header));
    log_.insert(log_.end(), in, in + length);
  }
  place(offset, end, at);
  ++entries_;
  return true;
}

void CommitJournal::grow(uint64_t size) { size_ = std::max(size_, size); }

bool CommitJournal::persist() {
  if (persisted_) return false;
  // A process that dies during one write within one page leaves it whole or not begun: such a commit (and one
  // that changes nothing) needs no journal file.
  if (!durable_ && journalFd_ < 0 && size_ <= physicalSize_ &&
      (pieces_.empty() ||
       (pieces_.size() == 1 && pieces_.begin()->first / kPageSize == (pieces_.begin()->second.end - 1) / kPageSize))) {
    direct_ = true;
    persisted_ = true;
    return true;
  }
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  if (!firstPage(false, before) || !firstPage(true, after)) return false;
  uint8_t trailer[kTrailerSize];
  put64(trailer, physicalSize_);
  put64(trailer + 8, size());
  put64(trailer + 16, entries_);
  put64(trailer + 24, crc(0, before.data(), before.size()));
  put64(trailer + 32, crc(0, after.data(), after.size()));
  put64(trailer + 40, durable_ ? 1 : 0);
  const uint32_t sum = durable_ ? crc(crc_, log_.data(), log_.size()) : crc_;
  put64(trailer + 48, crc(sum, trailer, kTrailerSummed));
  std::memcpy(trailer + 56, kTail, sizeof(kTail));
  // The log stays in memory for apply.
  const size_t held = log_.size();
  log_.insert(log_.end(), trailer, trailer + sizeof(trailer));
  const bool written = openFile() && pwriteAll(journalFd_, log_.data(), log_.size(), spilled_);
  log_.resize(held);
  if (!written || (durable_ && (::fsync(journalFd_) != 0 || !SyncFolderOf(path_)))) return false;
  persisted_ = true;
  return true;
}

bool CommitJournal::apply() {
  if (!persisted_) return false;
  const uint64_t end = size();
  // The first page, which ties the journal to the file, goes last and in one write: whatever part of the rest
  // a crash lets through, the file's first page holds its content from before the commit or from after it.
  std::vector<uint8_t> first;
  const bool firstChanged = !direct_ && !pieces_.empty() && pieces_.begin()->first < kPageSize;
  if (firstChanged && !firstPage(true, first)) return false;
  if (size_ > physicalSize_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return false;
  // Bytes memory holds are written from there; those in the journal file are read back in its order, in
  // long reads.
  struct Spilled {
    uint64_t at;
    uint64_t start;
    uint64_t end;
  };
  std::vector<Spilled> spilled;
  for (const auto& [start, piece] : pieces_) {
    const uint64_t from = firstChanged ? std::max<uint64_t>(start, kPageSize) : start;
    if (from >= piece.end) continue;
    const uint64_t at = piece.at + (from - start);
    if (at >= spilled_) {
      if (!pwriteAll(fd_, log_.data() + (at - spilled_), static_cast<size_t>(piece.end - from), from)) return false;
    } else {
      spilled.push_back(Spilled{at, from, piece.end});
    }
  }
  std::sort(spilled.begin(), spilled.end(), [](const Spilled& a, const Spilled& b) { return a.at < b.at; });
  std::vector<uint8_t> chunk;
  uint64_t chunkAt = 0;
  for (const Spilled& piece : spilled) {
    // The kernel copies from file to file without a pass through this process's memory, where it can.
    uint64_t done = 0;
    while (copyInKernel_ && done < piece.end - piece.start) {
      off64_t from = static_cast<off64_t>(piece.at + done);
      off64_t to = static_cast<off64_t>(piece.start + done);
      const ssize_t n = ::copy_file_range(journalFd_, &from, fd_, &to,
                                          static_cast<size_t>(piece.end - piece.start - done), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        done += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      copyInKernel_ = false;
    }
    while (done < piece.end - piece.start) {
      const uint64_t at = piece.at + done;
      if (at < chunkAt || at >= chunkAt + chunk.size()) {
        chunkAt = at;
        chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, spilled_ - at)));
        size_t got = 0;
        if (!preadAll(journalFd_, chunk.data(), chunk.size(), at, got) || got != chunk.size()) return false;
      }
      const size_t n = static_cast<size_t>(std::min(piece.end - piece.start - done, chunkAt + chunk.size() - at));
      if (!pwriteAll(fd_, chunk.data() + (at - chunkAt), n, piece.start + done)) return false;
      done += n;
    }
  }
  if (firstChanged &&
      !pwriteAll(fd_, first.data(), static_cast<size_t>(std::min<uint64_t>(kPageSize, end)), 0)) {
    return false;
  }
  if (durable_ && ::fsync(fd_) != 0) return false;
  physicalSize_ = end;
  return true;
}

bool CommitJournal::remove() {
  if (journalFd_ >= 0) ::close(journalFd_);
  journalFd_ = -1;
  persisted_ = true;
  if (direct_) return true;
  const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  if (durable_) SyncFolderOf(path_);
  return removed;
}

bool CommitJournal::settle(const std::string& databasePath, int fd, bool writable,
                           std::unique_ptr<CommitJournal>& reading) {
  reading.reset();
  const std::string path = pathFor(databasePath);
  const int journalFd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (journalFd < 0) return errno == ENOENT;
  std::unique_ptr<CommitJournal> journal(new CommitJournal(fd, path, journalFd));

  // Complete: head, trailer and checksum agree, and the entries fill the log exactly.
  struct stat st {};
  struct stat db {};
  if (::fstat(journalFd, &st) != 0 || ::fstat(fd, &db) != 0) return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  uint8_t head[kHeadSize] = {};
  uint8_t trailer[kTrailerSize] = {};
  bool complete = length >= kHeadSize + kTrailerSize;
  if (complete) {
    size_t gotHead = 0;
    size_t gotTrailer = 0;
    if (!preadAll(journalFd, head, sizeof(head), 0, gotHead) ||
        !preadAll(journalFd, trailer, sizeof(trailer), length - kTrailerSize, gotTrailer)) {
      return false;
    }
    complete = std::memcmp(head, kHead, sizeof(kHead)) == 0 && std::memcmp(trailer + 56, kTail, sizeof(kTail)) == 0;
  }
  const uint64_t logEnd = length - kTrailerSize;
  const uint64_t before = get64(trailer);
  const uint64_t after = get64(trailer + 8);
  const bool summed = get64(trailer + 40) == 1;
  uint32_t sum = 0;
  if (complete) {
    LogReader log(journalFd, kHeadSize, logEnd);
    uint64_t count = 0;
    while (complete && log.position() < logEnd) {
      uint8_t header[kEntryHeaderSize] = {};
      complete = log.next(header, sizeof(header));
      sum = crc(sum, header, sizeof(header));
      const uint64_t offset = get64(header);
      const uint64_t bytes = get64(header + 8);
      const uint64_t at = log.position();
      complete = complete && bytes > 0 && bytes <= logEnd - at && offset <= after && bytes <= after - offset &&
                 log.skip(bytes);
      if (complete) journal->place(offset, offset + bytes, at);
      ++count;
    }
    complete = complete && count == get64(trailer + 16) && after >= before;
    journal->entries_ = count;
  }
  if (complete && summed) {
    sum = 0;
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t done = 0; done < logEnd;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, logEnd - done));
      size_t got = 0;
      if (!preadAll(journalFd, chunk.data(), n, done, got) || got != n) return false;
      sum = crc(sum, chunk.data(), n);
      done += n;
    }
  }
  complete = complete && crc(sum, trailer, kTrailerSummed) == get64(trailer + 48);
  if (!complete) {
    // Cut short by a crash before the database file was touched: nothing to finish.
    if (!writable) return true;
    LOG4CXX_INFO(commitJournalLogger(), "dropping the incomplete commit journal " << path);
    journal.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    SyncFolderOf(path);
    return true;
  }
  journal->spilled_ = length;

  // Belongs to this file: its size lies between the two and its first page holds its content from before the
  // commit or from after it.
  const uint64_t size = static_cast<uint64_t>(db.st_size);
  std::vector<uint8_t> first;
  if (!journal->firstPage(false, first)) return false;
  const uint64_t now = crc(0, first.data(), first.size());
  if (size < before || size > after || (now != get64(trailer + 24) && now != get64(trailer + 32))) {
    LOG4CXX_WARN(commitJournalLogger(), "commit journal " << path << " was not made for the database file " << databasePath
                                             << "; it is left as it is and not applied");
    return true;
  }
  journal->physicalSize_ = size;
  journal->size_ = after;
  if (!writable) {
    reading = std::move(journal);
    return true;
  }
  LOG4CXX_INFO(commitJournalLogger(), "finishing the commit journal " << path);
  return journal->apply() && journal->remove();
}

}  // namespace Storage
