/*
 * Keeps keyed records in a single paged file, for 32-bit and 64-bit file offsets. Record calls go
 * to the open transaction's log first, itself a database of the same class, and then to the hash
 * directory, which reads and writes through the raw access functions. Those choose between the
 * stream, the commit journal, the page cache and a buffer of gathered writes. Open reads or
 * creates the header and then the file manager and directory. Changes stay in memory until a flush
 * writes them in a fixed order, through a journal where one can be used. Once damaged_ is set,
 * changes and flushes are refused until a new open.
 */
#include "storage/filedb/FileDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>

#include "CommitJournal.h"
#include "FileDBGuard.h"
#include "HashDirectory.h"
#include "PageCache.h"
#include "ReorganizationCopy.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "storage/filedb/KeyHash.h"

namespace Storage {

namespace {

// Key of the record that holds the used and free byte counts. It lies among the user's records,
// and finding it also tells which hash variant a file was written with.
const uint8_t kMetaKey[16] = {0x2F, 0x50, 0x2F, 0xFA, 0x6D, 0x85, 0x40, 0x1C,
                              0xB6, 0x51, 0xEF, 0x83, 0x22, 0xC5, 0x9B, 0x05};
const char kDamaged[] = "DB file structures were left inconsistent by a failed change; nothing more is written";

// One counter per offset type, shared by every database of that type in the process.
template <class T>
std::atomic<uint32_t>& generationCounter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

// One error code with two wordings, so that a caller can show the same failure as that of a
// database or of a plain file.
struct ErrorTexts {
  int code;
  const wchar_t* dbWording;
  const wchar_t* fileWording;
};

const ErrorTexts kErrorTexts[] = {
    {0, L"No error", L"No error"},
    {1001, L"Unknown open mode", L"Unknown open mode"},
    {1002, L"No such DB file", L"No such file"},
    {1003, L"DB file not initialized", L"File not initialized"},
    {1004, L"DB file already open", L"File already open"},
    {1005, L"DB file not open", L"File not open"},
    {1006, L"Error opening DB file", L"Error opening file"},
    {1007, L"Error closing DB file", L"Error closing file"},
    {1008, L"DB file sync error", L"File sync error"},
    {1009, L"Error reading from DB file", L"Error reading from file"},
    {1010, L"Error writing to DB file", L"Error writing to file"},
    {1011, L"DB file is read only", L"File is read only"},
    {1012, L"Error allocating file space in DB file", L"Error allocating file space in file"},
    {1013, L"Error freeing file space in DB file", L"Error freeing file space in file"},
    {1014, L"Memory allocation error", L"Memory allocation error"},
    {1015, L"Error reorganizing DB file", L"Error reorganizing file"},
    {1016, L"Discarding changes failed: no log file", L"Discarding changes failed: no log file"},
    {1017, L"Unknown DB file option", L"Unknown file option"},
    {1018, L"Invalid key for DB file", L"Invalid key for file"},
    {1019, L"Retrieving next key failed: not initialized", L"Retrieving next key failed: not initialized"},
    {1020, L"No next element to retrieve in DB file", L"No next element to retrieve in file"},
    {1021, L"Key not found in DB file", L"Information not found in file"},
    {1022, L"Internal cache error in DB file", L"Internal cache error in file"},
    {1023, L"Internal bucket error in DB file", L"Internal bucket error in file"},
    {1024, L"Structural error in DB file", L"Structural error in file"},
};

// Keys of any other kind are refused with kDbInvalidKey before a log or directory sees them.
bool validKind(uint32_t kind) { return kind == 101 || kind == 102; }

// The descriptor of the file a stream reads: -1 for a stream that reads no file, -2 for a file stream whose
// descriptor cannot be had.
int fileOfStream(std::istream& stream) {
  // Null for a string stream or any other buffer that is not a file's. The resulting -1 lets
  // OpenStream read it without looking for a journal.
  auto* file = dynamic_cast<std::filebuf*>(stream.rdbuf());
  if (file == nullptr) return -1;
#if defined(__GLIBCXX__)
  // No standard call gives a filebuf's descriptor; libstdc++ keeps it in the protected member _M_file.
  struct Peek : std::filebuf {
    // The member pointer has to be named through the derived class to get past protected access.
    // Its type still belongs to the base class, so it can be applied to a filebuf that is not a
    // Peek.
    static int descriptor(std::filebuf& buffer) { return (buffer.*(&Peek::_M_file)).fd(); }
  };
  if (file->is_open()) {
    const int fd = Peek::descriptor(*file);
    if (fd >= 0) return fd;
  }
#endif
  // Also reached by a file buffer that is not open. It is kept apart from -1 because such a file
  // might have a journal beside it that nobody could look for.
  return -2;
}

// Asks /proc for the name behind a descriptor. Targets that do not begin with a slash, such as
// pipes and sockets, have no path to offer.
bool pathOfDescriptor(int fd, std::string& path) {
  char target[4096];
  // readlink adds no terminator and cuts a long name silently, so a result that fills the buffer
  // counts as a failure.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(target) || target[0] != '/') return false;
  path.assign(target, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::wstring fileDBErrorText(int code, bool fileWording) {
  for (const ErrorTexts& e : kErrorTexts) {
    if (e.code == code) return fileWording ? e.fileWording : e.dbWording;
  }
  return L"Unknown error";
}

// Generations start 16 apart: the first database of a type begins at 16, the second at 32, and
// each open adds one to its own number.
template <class T>
FileDB<T>::FileDB(uint32_t blockSize)
    : blockSize_(blockSize),
      pageCacheBound_(PageCache::kDefaultBound),
      generation_((generationCounter<T>().fetch_add(1) + 1) * 16) {}

template <class T>
FileDB<T>::~FileDB() {
  // Close(true) leaves the database open when a transaction cannot be committed. With nobody left
  // to retry, the second call drops that transaction.
  if (open_ && !Close(true)) Close(false);
  if (!logFile_.empty()) ::unlink(logFile_.c_str());
}

// Sets the structural error together with a text of its own, which ErrorText then prefers to the
// table's wording.
template <class T>
void FileDB<T>::setException(const char* message) {
  error_ = kDbStructuralError;
  exceptionText_ = message;
}

// The first block is never a valid extent. The length is compared with what remains after offset,
// not added to it, so a huge length cannot wrap: with 4096 bytes in the file, offset 4000 takes
// length 96 but not 97. The test of offset against fileSize_ must come first, or the subtraction
// would wrap.
template <class T>
bool FileDB<T>::validExtent(uint64_t offset, uint64_t length) const {
  return offset >= blockSize_ && offset <= fileSize_ && length <= static_cast<uint64_t>(fileSize_) - offset;
}

template <class T>
bool FileDB<T>::isMetaKey(const uint8_t* key, uint32_t length) const {
  return length == sizeof(kMetaKey) && std::memcmp(key, kMetaKey, sizeof(kMetaKey)) == 0;
}

// ---- raw file access -------------------------------------------------------------------------------------

template <class T>
bool FileDB<T>::readFile(uint64_t offset, uint8_t* buffer, size_t length, size_t& got) {
  got = 0;
  // While a journal is in force it gives the database's content, including changes the file does
  // not have yet. Reading the descriptor directly would return the old bytes.
  if (journal_) {
    const uint64_t size = journal_->size();
    // Reading past the end succeeds with got at 0. Callers must compare got with the length they
    // asked for.
    if (offset >= size) return true;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
    if (!journal_->read(offset, buffer, n)) return false;
    got = n;
    return true;
  }
  // pread may return fewer bytes than asked or be interrupted by a signal, so it is repeated until
  // the buffer is full or the file ends. A short count at the end is still success here.
  while (got < length) {
    const ssize_t n = ::pread(fd_, buffer + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Needed whenever the file's content may have changed other than through the write functions, for
// example after truncation, a reload or a failed flush. It counts as a change even when no page
// cache exists yet.
template <class T>
void FileDB<T>::dropCache() {
  ++changes_;
  if (pageCache_) pageCache_->clear();
}

// Succeeds only when all of length was read, and then moves position_ to the end of the range.
// With cache false the bytes neither come from the page cache nor enter it.
template <class T>
bool FileDB<T>::rawRead(uint64_t offset, void* buffer, size_t length, size_t ahead, bool cache) {
  // A stream with a journal is not read here, because its own bytes may be a half-copied commit.
  // The journal supplies them further down.
  if (stream_ != nullptr && !journal_) {
    // An earlier read that ran into the end leaves error bits set, and with the fail bit set the
    // seek would fail too.
    stream_->clear();
    stream_->seekg(static_cast<std::streamoff>(offset));
    if (!*stream_) return false;
    stream_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(length));
    if (static_cast<size_t>(stream_->gcount()) != length) return false;
    position_ = offset + length;
    return true;
  }
  // Gathered bytes are not in the file yet, so a read that touches them writes them out first.
  // With 100 bytes gathered at 8192, a read at 8200 forces the write, while one starting at 8292
  // does not.
  if (!gathered_.empty() && offset < gatheredAt_ + gathered_.size() && gatheredAt_ < offset + length &&
      !writeGathered()) {
    return false;
  }
  // Space handed out by Grow may lie beyond the file's real end. Extending the file makes it read
  // as zero bytes instead of failing as a short read.
  if (offset + length > physicalSize_ && !extendFile()) return false;
  if (!cache) {
    // Held decoded elsewhere: a copy in the page cache would only take the place of record pages.
    size_t got = 0;
    if (!readFile(offset, static_cast<uint8_t*>(buffer), length, got) || got != length) return false;
    position_ = offset + length;
    return true;
  }
  if (!pageCache_) pageCache_ = std::make_unique<PageCache>(pageCacheBound_);
  const bool ok = pageCache_->read(offset, buffer, length, ahead,
                                   [this](uint64_t at, uint8_t* out, size_t n, size_t& got) {
                                     return readFile(at, out, n, got);
                                   });
  if (ok) position_ = offset + length;
  return ok;
}

template <class T>
void FileDB<T>::prefetch(uint64_t offset, size_t length) const {
  if (pageCache_) pageCache_->prefetch(offset, length);
}

// Empties the gather buffer into the file. Anything that writes directly, reads the same range or
// needs a complete file has to call this first.
template <class T>
bool FileDB<T>::writeGathered() {
  if (gathered_.empty()) return true;
  ++changes_;
  const uint64_t offset = gatheredAt_;
  const size_t length = gathered_.size();
  size_t done = 0;
  while (done < length) {
    ++fileWrites_;
    const ssize_t n = ::pwrite(fd_, gathered_.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // rawWrite already reported these bytes as written, so no caller is left to undo the change.
    // The database is therefore marked damaged, and the cached pages of the range are dropped
    // since part of it may have been written.
    if (n <= 0) {
      gathered_.clear();
      if (pageCache_) pageCache_->drop(offset, length);
      damaged_ = true;
      setError(kDbWriteError);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A page read from the file while the bytes were held has them stale.
  if (pageCache_) pageCache_->wrote(offset, gathered_.data(), length);
  if (offset + length > physicalSize_) physicalSize_ = offset + length;
  gathered_.clear();
  return true;
}

// Puts bytes in one of three places: the gather buffer, the journal or the file itself. A true
// result with gather set means only that the bytes are held; a failure can surface in a later
// writeGathered.
template <class T>
bool FileDB<T>::rawWrite(uint64_t offset, const void* bytes, size_t length, bool gather) {
  if (fd_ < 0) return false;
  ++changes_;
  // A negative budget means no limit. Otherwise a write that does not fit fails before any byte
  // moves, and the budget keeps its value: with 100 left, a write of 120 fails and one of 60
  // leaves 40.
  if (writeBudget_ >= 0) {
    if (static_cast<uint64_t>(writeBudget_) < length) return false;
    writeBudget_ -= static_cast<int64_t>(length);
  }
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (gather && !journal_ && length <= kGatherBound) {
    // The buffer holds a single unbroken run. With 100 bytes held at 8192, a write at 8292 is
    // appended if the bound allows; one at 8300 first sends the run to the file and starts a new
    // one.
    const bool follows = !gathered_.empty() && offset == gatheredAt_ + gathered_.size() &&
                         gathered_.size() + length <= kGatherBound;
    if (!follows) {
      if (!writeGathered()) return false;
      gatheredAt_ = offset;
    }
    gathered_.insert(gathered_.end(), in, in + length);
    position_ = offset + length;
    return true;
  }
  // Older gathered bytes must reach the file before this write. Flushed later, they could
  // overwrite newer bytes at the same place.
  if (!writeGathered()) return false;
  // physicalSize_ stays as it is on this path, because the file itself does not grow until the
  // journal is applied.
  if (journal_) {
    if (!journal_->write(offset, bytes, length)) {
      if (pageCache_) pageCache_->drop(offset, length);
      return false;
    }
    if (pageCache_) pageCache_->wrote(offset, bytes, length);
    position_ = offset + length;
    return true;
  }
  size_t done = 0;
  while (done < length) {
    ++fileWrites_;
    const ssize_t n = ::pwrite(fd_, in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Part of the bytes may have reached the file.
      if (pageCache_) pageCache_->drop(offset, length);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (pageCache_) pageCache_->wrote(offset, bytes, length);
  position_ = offset + length;
  // Only ever raised here: a write inside the file leaves its length alone.
  if (offset + length > physicalSize_) physicalSize_ = offset + length;
  return true;
}

// With convert set, a file of the other byte order has each whole 4-byte word reversed in place,
// so 01 02 03 04 becomes 04 03 02 01. Left-over bytes are untouched: of 10 bytes, the last two
// stay as read. Convert must therefore stay false for data that is not made of 32-bit words.
template <class T>
bool FileDB<T>::ReadBytes(T offset, uint32_t length, void* buffer, bool convert) {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (!rawRead(offset, buffer, length)) {
    setError(kDbReadError);
    return false;
  }
  if (convert && otherByteOrder_) {
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i + 4 <= length; i += 4) std::reverse(p + i, p + i + 4);
  }
  return true;
}

template <class T>
bool FileDB<T>::WriteBytes(T offset, uint32_t length, const void* bytes) {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (fd_ < 0) {
    setError(kDbNotOpen);
    return false;
  }
  if (readOnly_) {
    setError(kDbReadOnly);
    return false;
  }
  // Added in 64 bits so that the limit test sees the true end: offset 0xFFFFFFF0 plus 32 gives
  // 0x100000010, where 32 bits would wrap to 0x10 and pass.
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  // Only space the file manager calls fresh is gathered; everything else goes on at once.
  const bool gather = fileManager_ && fileManager_->fresh(offset);
  if (end > Layout<T>::kMaxFileSize || !rawWrite(offset, bytes, length, gather)) {
    setError(kDbWriteError);
    return false;
  }
  // Writing past the logical end moves it, and the header that records it must then be written
  // again.
  if (end > fileSize_) {
    fileSize_ = static_cast<T>(end);
    headerDirty_ = true;
  }
  return true;
}

// Returns the old end, which is where the new space starts. 0 means failure and cannot be mistaken
// for an offset, as the header lies there.
template <class T>
T FileDB<T>::Grow(T n) {
  if (!open_ || readOnly_ || fd_ < 0) return 0;
  const uint64_t size = static_cast<uint64_t>(fileSize_) + n;
  // Offsets of the 32-bit variant end at 4 GiB: growing beyond would wrap them.
  if (size < fileSize_ || size > Layout<T>::kMaxFileSize) return 0;
  // The file itself reaches the new end when something is written there, or at the latest before a header that
  // names it is written or a byte of it is read: a store of many records then costs no call per block grown.
  if (journal_) journal_->grow(size);
  const T old = fileSize_;
  fileSize_ = static_cast<T>(size);
  headerDirty_ = true;
  return old;
}

// Tries the directory's current bucket before the file manager, so a small need can be met from
// space the bucket already has. 0 stands for no space in both.
template <class T>
T FileDB<T>::AllocateSpace(uint32_t size) {
  T at = 0;
  if (directory_ && directory_->current() != nullptr) at = directory_->current()->AllocateLocal(size);
  if (at == 0 && fileManager_) at = fileManager_->Allocate(size, false);
  if (at == 0) setError(kDbAllocError);
  return at;
}

template <class T>
bool FileDB<T>::FreeSpace(uint32_t length, T offset) {
  if (!open_ || !fileManager_) {
    setError(kDbFreeError);
    return false;
  }
  // Told first, whichever of the two takes the extent back, since a bucket that accepts it ends
  // the call on the next line.
  fileManager_->noteReleased(offset);
  if (directory_ && directory_->current() != nullptr && directory_->current()->FreeLocal(length, offset)) return true;
  fileManager_->Free(length, offset);
  return true;
}

// ---- header and structures -------------------------------------------------------------------------------

template <class T>
bool FileDB<T>::readHeader() {
  using L = Layout<T>;
  uint8_t bytes[L::kHeaderSize];
  if (!rawRead(0, bytes, sizeof(bytes))) return false;
  Codec codec;
  // The magic number also shows the byte order. If it matches only after swapping its bytes, every
  // later field is decoded swapped, and openImpl makes the file read only.
  uint32_t magic = codec.get32(bytes);
  otherByteOrder_ = false;
  if (magic != L::kMagic) {
    if (__builtin_bswap32(magic) != L::kMagic) return false;
    otherByteOrder_ = true;
    codec.swap = true;
  }
  // Extra width of an offset field over 4 bytes, which shifts everything after the first offset.
  // With 4-byte offsets o is 0 and the directory size is at 12; with 8-byte offsets o is 4 and it
  // is at 16. writeHeader must use the same layout.
  constexpr uint32_t o = L::kOffsetSize - 4;
  magic_ = L::kMagic;
  blockSize_ = codec.get32(bytes + 4);
  dirOffset_ = codec.getOffset<T>(bytes + 8);
  dirSize_ = codec.get32(bytes + 12 + o);
  dirDepth_ = codec.get32(bytes + 16 + o);
  blockSizeCopy_ = codec.get32(bytes + 20 + o);
  bucketSlots_ = codec.get32(bytes + 24 + o);
  fileSize_ = codec.getOffset<T>(bytes + 28 + o);
  headerDirty_ = false;
  // Remembers which directory the file's header names, so that a flush can tell whether the
  // directory has moved since.
  writtenDir_ = {dirOffset_, dirSize_, dirDepth_};
  return true;
}

// A new file's header is written last, so an all-zero header means that its first flush did not
// finish. Mode 4 may start such a file over; a file with any other unreadable header is refused.
template <class T>
bool FileDB<T>::creationUnfinished() {
  uint8_t bytes[Layout<T>::kHeaderSize];
  if (!rawRead(0, bytes, sizeof(bytes))) return false;
  return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0; });
}

// Brings the file up to the logical size that Grow promised. With a journal there is nothing to
// do, because Grow told the journal the new size.
template <class T>
bool FileDB<T>::extendFile() {
  if (journal_ || fd_ < 0 || physicalSize_ >= fileSize_) return true;
  if (::ftruncate(fd_, static_cast<off_t>(fileSize_)) != 0) return false;
  physicalSize_ = fileSize_;
  return true;
}

// Takes the directory as an argument because a flush may have to write the new file size while
// still naming the old directory.
template <class T>
bool FileDB<T>::writeHeader(const WrittenDirectory& dir) {
  using L = Layout<T>;
  // A header must not name an end the file has not reached: loadStructures refuses a file whose
  // recorded size exceeds its real one.
  if (!extendFile()) return false;
  uint8_t bytes[L::kHeaderSize] = {};
  constexpr uint32_t o = L::kOffsetSize - 4;
  Codec::put32(bytes, magic_);
  Codec::put32(bytes + 4, blockSize_);
  Codec::putOffset<T>(bytes + 8, dir.offset);
  Codec::put32(bytes + 12 + o, dir.size);
  Codec::put32(bytes + 16 + o, dir.depth);
  Codec::put32(bytes + 20 + o, blockSizeCopy_);
  Codec::put32(bytes + 24 + o, bucketSlots_);
  Codec::putOffset<T>(bytes + 28 + o, fileSize_);
  if (!rawWrite(0, bytes, sizeof(bytes))) return false;
  // Updated only after the write succeeded, so a failed header leaves the record of the previous
  // one standing.
  writtenDir_ = dir;
  return true;
}

// Expects readHeader to have filled the header fields and checks them before anything is built on
// them. On failure the caller must drop whatever structures were made.
template <class T>
bool FileDB<T>::loadStructures() {
  using L = Layout<T>;
  const uint32_t b = blockSize_;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 4100 & 4099 is
  // 4096 and is refused. A recorded size beyond the real one means that the file was cut short.
  if ((b & (b - 1)) != 0 || b < L::kMinBlockSize || b > kMaxBlockSize || fileSize_ > physicalSize_ ||
      fileSize_ < b) {
    setError(kDbNoSuchFile);
    return false;
  }
  fileManager_ = std::make_unique<FileManager<T>>(*this);
  directory_ = std::make_unique<HashDirectory<T>>(*this);
  if (!fileManager_->load() || !directory_->load()) return false;
  used_ = free_ = 0;
  hashVariant_ = kSuperFastHash;
  // The header does not say which hash the file uses, so the counts record is looked up under each
  // variant, and the one that finds it is kept for all other keys.
  for (uint8_t variant : {kSuperFastHash, kLegacyHash}) {
    KeyAddress<T> meta(sizeof(kMetaKey), kMetaKey, 0, variant);
    if (directory_->fetch(meta)) {
      hashVariant_ = variant;
      FileDB<T>* db = nullptr;
      T at = 0;
      uint32_t length = 0;
      uint8_t value[L::kMetaValueSize];
      // A record of any other length is left undecoded and both counts stay 0, which the opening
      // functions then take as a sign of the legacy hash.
      if (meta.GetAddress(db, at, length) && length == L::kMetaValueSize && rawRead(at, value, sizeof(value))) {
        const Codec codec{otherByteOrder_};
        used_ = codec.getOffset<T>(value + L::kOffsetSize);
        free_ = codec.getOffset<T>(value + 2 * L::kOffsetSize);
      }
      error_ = 0;
      return true;
    }
    // Only a missing key justifies trying the next variant. Any other error means that the
    // directory could not be read.
    if (error_ != kDbKeyNotFound) return false;
  }
  error_ = 0;
  return true;
}

// Builds an empty database in memory only. Nothing makes the file valid until the flush in
// openImpl writes the header.
template <class T>
bool FileDB<T>::createStructures() {
  using L = Layout<T>;
  // Rounds the requested size down to the minimum times a power of two. Starting from a minimum of
  // 1024, a request for 5000 gives 4096; a request below the minimum gets the minimum.
  uint32_t b = L::kMinBlockSize;
  while (b < kMaxBlockSize && static_cast<uint64_t>(b) * 2 <= blockSize_) b *= 2;
  blockSize_ = b;
  magic_ = L::kMagic;
  otherByteOrder_ = false;
  // A zero directory offset marks a file without a header. The first flush depends on it to write
  // straight to the file and to put the header last.
  writtenDir_ = {};
  fileSize_ = 4 * b;
  fileManager_ = std::make_unique<FileManager<T>>(*this);
  fileManager_->initNew();
  directory_ = std::make_unique<HashDirectory<T>>(*this);
  if (!directory_->create()) return false;
  blockSizeCopy_ = b;
  bucketSlots_ = slotCount<T>(b);
  // Three of the four starting blocks count as used and one as free, so the two counts add up to
  // fileSize_.
  used_ = 3 * b;
  free_ = b;
  hashVariant_ = kSuperFastHash;
  headerDirty_ = true;
  return true;
}

template <class T>
void FileDB<T>::dropStructures(bool write) {
  if (directory_) directory_->discard(write);
  if (fileManager_ && write) fileManager_->flush();
  directory_.reset();
  fileManager_.reset();
}

// Discards everything held in memory and reads the file again. The previous error code is restored
// at the end, so the caller still reports what went wrong first. If reading fails, directory_
// stays empty and structuresLoaded turns later reads away.
template <class T>
bool FileDB<T>::reloadFromFile() {
  dropStructures(false);
  dropCache();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  physicalSize_ = static_cast<uint64_t>(st.st_size);
  const int saved = error_;
  const bool ok = readHeader() && loadStructures();
  if (!ok) {
    damaged_ = true;
    dropStructures(false);
  }
  error_ = saved;
  return ok;
}

// The counts take the second and third offset-sized slots; the first stays zero. The record is
// stored under the file's own hash variant, which is what lets loadStructures recognise that
// variant.
template <class T>
bool FileDB<T>::storeMeta() {
  using L = Layout<T>;
  uint8_t value[L::kMetaValueSize] = {};
  Codec::putOffset<T>(value + L::kOffsetSize, used_);
  Codec::putOffset<T>(value + 2 * L::kOffsetSize, free_);
  KeyData<T> meta(sizeof(kMetaKey), kMetaKey, sizeof(value), value, hashVariant_);
  return directory_->store(meta);
}

// ---- open and close --------------------------------------------------------------------------------------

template <class T>
bool FileDB<T>::openFile(int mode) {
  // Mode 0 creates a file that must not exist, 1 creates or empties one, 2 reads only, 3 needs an
  // existing file, and 4 uses an existing file or creates one.
  const std::string path = Common::wideToUtf8(path_);
  int flags = O_CLOEXEC;
  switch (mode) {
    case 0: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case 1: flags |= O_RDWR | O_CREAT; break;
    case 2: flags |= O_RDONLY; break;
    default: flags |= O_RDWR; break;
  }
  fd_ = ::open(path.c_str(), flags, 0666);
  bool fresh = mode == 0 || mode == 1;
  // Created exclusively, so a file that appeared between the two calls, or that exists but could
  // not be opened, makes this fail rather than pass as new.
  if (fd_ < 0 && mode == 4) {
    fd_ = ::open(path.c_str(), O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL, 0666);
    fresh = true;
  }
  if (fd_ < 0) return false;
  // Others may read the file but not write it: readers share it, a writer has it alone.
  struct flock lock {};
  // This kind of lock belongs to the open descriptor, so two databases in one process exclude each
  // other as well, and closing the descriptor releases it. A zero start and length cover the whole
  // file, and a conflict fails at once instead of waiting.
  lock.l_type = mode == 2 ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A commit journal belongs to the file it was written for: a new or emptied file drops one left beside it. A
  // read-only open writes nothing and reads a finished commit through its journal.
  const std::string journal = CommitJournal::pathFor(path);
  // The lock comes first in this chain. Emptying the file or settling its journal before holding
  // it would change a file that somebody else is using; for the same reason truncation is not left
  // to the open flags.
  if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0 || (mode == 1 && ::ftruncate(fd_, 0) != 0) ||
      (fresh ? ::unlink(journal.c_str()) != 0 && errno != ENOENT
             : !CommitJournal::settle(path, fd_, mode != 2, journal_))) {
    closeFile();
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    closeFile();
    return false;
  }
  // With a journal, the size is the one the finished commit will give the file, not the one on
  // disk.
  physicalSize_ = journal_ ? journal_->size() : static_cast<uint64_t>(st.st_size);
  if (mode != 2) removeLeftoverReorganizationCopy(path);
  position_ = 0;
  // Whatever was held came from another file, or from this one before it was emptied or a journal finished.
  dropCache();
  return true;
}

template <class T>
void FileDB<T>::closeFile() {
  // Whatever is still gathered is lost, as it would be to a process that dies here.
  gathered_.clear();
  dropCache();
  // Released before the descriptor is closed, because the journal works on that descriptor.
  journal_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stream_ = nullptr;
}

template <class T>
bool FileDB<T>::Open(const std::wstring& path, int mode, bool transacted) {
  return guard("Unknown exception caught when opening DB file", [&] { return openImpl(path, mode, transacted); });
}

// Every failure after the file is opened has to undo what was built and close the file, so that
// the object can be opened again. Error codes are saved around that cleanup where it might replace
// them.
template <class T>
bool FileDB<T>::openImpl(const std::wstring& path, int mode, bool transacted) {
  if (open_) {
    setError(kDbAlreadyOpen);
    return false;
  }
  error_ = 0;
  readOnly_ = false;
  legacyChanged_ = false;
  damaged_ = false;
  phase_ = 0;
  mode_ = mode;
  ++generation_;
  if (mode < 0 || mode > 4) {
    setError(kDbUnknownOpenMode);
    return false;
  }
  // Made absolute so that later uses of the path, such as the journal's name, the trace file or
  // deletion at close, still mean this file if the working directory changes.
  path_ = std::filesystem::absolute(std::filesystem::path(Common::wideToUtf8(path))).lexically_normal().wstring();
  if (!openFile(mode)) {
    setError(kDbOpenError);
    return false;
  }
  readOnly_ = mode == 2;
  existing_ = false;
  if (mode >= 2) {
    // Modes 2 and 3 refuse a file without a readable header. Mode 4 starts over only when the file
    // is shorter than a header or its header is all zeros; a file with other content is refused,
    // not emptied.
    if (readHeader()) {
      existing_ = true;
    } else if (mode != 4 || (physicalSize_ >= Layout<T>::kHeaderSize && !creationUnfinished())) {
      closeFile();
      setError(kDbNoSuchFile);
      return false;
    } else if (::ftruncate(fd_, 0) != 0) {
      closeFile();
      setError(kDbOpenError);
      return false;
    } else {
      physicalSize_ = 0;
      dropCache();
    }
  }
  // Files of the other byte order are read only: our writes would mix the two orders in one file.
  if (otherByteOrder_) readOnly_ = true;
  // Some load failures set no code, so 0 is reported as no such file.
  if (!(existing_ ? loadStructures() : createStructures())) {
    const int code = error_ == 0 ? kDbNoSuchFile : error_;
    dropStructures(false);
    closeFile();
    error_ = code;
    return false;
  }
  // The file now exists with content, so mode_ must no longer name a mode that creates or empties.
  if (mode_ < 2) mode_ = 3;
  open_ = true;
  if (!existing_) {
    if (!Flush(false)) {
      const int code = error_;
      dropStructures(false);
      closeFile();
      open_ = false;
      error_ = code;
      return false;
    }
  } else if (used_ == 0) {
    // A file without a usable counts record was not recognised under either hash, and is taken to
    // use the legacy one.
    hashVariant_ = kLegacyHash;
  }
  if (transacted && !createLog()) {
    // Without its log a transacted database would write straight to the file and could not roll back.
    dropStructures(false);
    closeFile();
    open_ = false;
    setError(kDbOpenError);
    return false;
  }
  return true;
}

// Opens read only. fd_ stays -1, so writing calls are refused even before readOnly_ is looked at.
template <class T>
bool FileDB<T>::OpenStream(std::istream& stream) {
  return guard("Unknown exception caught when opening DB file", [&] {
    if (open_) {
      setError(kDbAlreadyOpen);
      return false;
    }
    existing_ = true;
    readOnly_ = true;
    damaged_ = false;
    phase_ = 0;
    mode_ = 2;
    error_ = 0;
    legacyChanged_ = false;
    ++generation_;
    // A stream of a file reads that file as committed, as an open by path would, through a journal left by a
    // commit that did not finish; a file stream whose file cannot be told is refused.
    const int file = fileOfStream(stream);
    std::string filePath;
    if (file == -2 || (file >= 0 && (!pathOfDescriptor(file, filePath) ||
                                     !CommitJournal::settle(filePath, file, false, journal_)))) {
      journal_.reset();
      setError(kDbOpenError);
      return false;
    }
    dropCache();
    // Borrowed, not owned: the stream must stay alive and open until the database is closed, and
    // so must the descriptor that a journal may be reading through.
    stream_ = &stream;
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    // A stream that cannot tell its size counts as empty, and loadStructures then refuses it
    // because the recorded size is larger.
    physicalSize_ = size < 0 ? 0 : static_cast<uint64_t>(size);
    if (journal_) physicalSize_ = journal_->size();
    stream.seekg(0);
    position_ = 0;
    path_ = L"reading from stream";
    if (!readHeader()) {
      closeFile();
      setError(kDbNoSuchFile);
      return false;
    }
    readOnly_ = true;
    if (!loadStructures()) {
      const int code = error_;
      dropStructures(false);
      closeFile();
      error_ = code;
      return false;
    }
    open_ = true;
    if (used_ == 0) hashVariant_ = kLegacyHash;
    return true;
  });
}

template <class T>
bool FileDB<T>::Close(bool commit) {
  return guard("Unknown exception caught when closing DB file", [&] { return closeImpl(commit, false); });
}

template <class T>
bool FileDB<T>::CloseAndDelete() {
  return guard("Unknown exception caught when closing DB file", [&] { return closeImpl(false, true); });
}

// Commits or drops the transaction, rewrites or syncs the file, writes out the structures and
// releases everything. Apart from the early returns it carries on after a failure and remembers it
// in ok, so the descriptor is not left open.
template <class T>
bool FileDB<T>::closeImpl(bool commit, bool deleteFile) {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  bool ok = true;
  if (commit && !commitImpl()) {
    // The transaction stays with the open database, so nothing of it is lost: the caller may retry or drop it.
    if (log_) return false;
    ok = false;
  }
  // Noted before the log is released, because the next decision depends on whether there was a
  // transaction.
  const bool hadLog = log_ != nullptr;
  if (log_) {
    log_->closeImpl(false, true);
    log_.reset();
    logFile_.clear();
  }
  // A dropped transaction leaves the file as it was; otherwise a changed legacy-hash file is rewritten in the
  // current hash form, and any other ends with a sync of its own, after the commit's.
  if (!hadLog || commit) {
    if (legacyChanged_ && !readOnly_ && !damaged_) {
      legacyChanged_ = false;
      if (!reorganizeImpl()) {
        legacyChanged_ = true;
        ok = false;
      }
    } else if (!deleteFile && open_ && !Sync()) {
      ok = false;
    }
  }
  // Nothing is left to write or release if the rewrite or sync above ended with the database
  // closed.
  if (!open_) return false;
  // A damaged database must not write its structures, as they may not agree with the file, and a
  // file about to be deleted need not.
  const bool write = !readOnly_ && !damaged_ && !deleteFile;
  if (directory_ && !directory_->discard(write)) ok = false;
  if (fileManager_ && write && !fileManager_->flush()) ok = false;
  if (write && !writeGathered()) ok = false;
  gathered_.clear();
  directory_.reset();
  fileManager_.reset();
  if (damaged_) ok = false;
  dropCache();
  journal_.reset();
  if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
  fd_ = -1;
  stream_ = nullptr;
  open_ = false;
  if (deleteFile && ::unlink(Common::wideToUtf8(path_).c_str()) != 0) ok = false;
  // A code that already explains the failure, such as a write error, is kept. No error, no next
  // key and key not found say nothing about closing and are replaced. Damage is reported as a
  // close error whatever came before.
  if (!ok && (error_ == 0 || error_ == kDbNoNext || error_ == kDbKeyNotFound)) setError(kDbCloseError);
  if (!ok && damaged_) setError(kDbCloseError);
  return ok;
}

// ---- flush, sync, options, trace, errors -----------------------------------------------------------------

template <class T>
bool FileDB<T>::Flush(bool optionOnly) {
  // Changes call this with optionOnly set, which makes it do nothing unless flushing after every
  // change was switched on.
  if (optionOnly && !flushEveryChange_) return true;
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (readOnly_) return true;
  if (damaged_) {
    setException(kDamaged);
    return false;
  }
  const bool ok = writeStructuresWhole(true);
  if (!ok) {
    // Allocation, bucket and cache errors are more precise than a general write error, so they are
    // left standing.
    if (error_ != kDbAllocError && error_ != kDbBucketError && error_ != kDbCacheError) setError(kDbWriteError);
    return false;
  }
  // Small files are not worth reorganizing: with 4096-byte blocks the limit is 819200 bytes. Above
  // it, a factor of 4 reorganizes once more than a quarter of the file is free.
  const T limit = static_cast<T>(200) * blockSize_;
  if (reorganizeFactor_ != 0 && fileSize_ > limit &&
      free_ > fileSize_ / static_cast<T>(reorganizeFactor_)) {
    // The result is ignored because the flush itself has already succeeded.
    reorganizeImpl();
  }
  return true;
}

// The order of these writes keeps every page from naming space a written list still offers or a structure not
// yet written (a flush through the journal reaches the file whole anyway, but a first flush and the flushes of
// files nothing reads after a crash go straight to it): the new end of the file first (pages may name space up
// to it), the root page less what was taken from it before the pages that use that space, the buckets before
// the directory that names them, the directory before the header that names it, and the extents given up last,
// once nothing written names them.
template <class T>
bool FileDB<T>::writeStructures() {
  if (!writeGathered()) return false;
  // Compares the directory in memory with the one the file's header names.
  const bool moved = dirOffset_ != writtenDir_.offset || dirSize_ != writtenDir_.size || dirDepth_ != writtenDir_.depth;
  // When the directory moved, this first header carries the new file size but still names the old
  // directory, which remains valid on disk. headerDirty_ then stays set, so a second header naming
  // the new one follows the directory's flush. When nothing moved, this is the only header
  // written.
  if (headerDirty_ && !(moved && writtenDir_.offset == 0)) {
    if (!writeHeader(moved ? writtenDir_ : WrittenDirectory{dirOffset_, dirSize_, dirDepth_})) return false;
    headerDirty_ = moved;
  }
  // A new file's header goes last of all: until it is there, the file reads as never created.
  const bool creating = writtenDir_.offset == 0;
  if (!fileManager_->writeTaken() || !directory_->flush() || (creating && !fileManager_->flush())) return false;
  if (headerDirty_) {
    if (!writeHeader({dirOffset_, dirSize_, dirDepth_})) return false;
    headerDirty_ = false;
  }
  if (!creating && !fileManager_->flush()) return false;
  fileManager_->flushed(fileSize_);
  return true;
}

template <class T>
bool FileDB<T>::writeStructuresWhole(bool meta) {
  // Makes a flush reach the file as a whole. All changes go to a journal first and are copied over
  // once it is complete; meta says whether the counts record is stored along with them.
  const std::string journalPath = CommitJournal::pathFor(Common::wideToUtf8(path_));
  // A journal that the open left alone (another database's) is not ours to overwrite: such a flush goes straight
  // to the file, as the first one of a file does.
  if (journal_ || !journalFlushes_ || fd_ < 0 || writtenDir_.offset == 0 || ::access(journalPath.c_str(), F_OK) == 0) {
    return (!meta || storeMeta()) && writeStructures();
  }
  // Both steps write to the file directly and so must come before the journal exists. The journal
  // also has to be given the file's real size.
  if (!writeGathered() || !extendFile()) return false;
  journal_ = std::make_unique<CommitJournal>(fd_, physicalSize_, journalPath, false);
  bool ok = (!meta || storeMeta()) && writeStructures() && journal_->persist();
  if (ok) {
    // Read while the journal still exists; physicalSize_ takes it only after every byte has been
    // copied.
    const uint64_t size = journal_->size();
    // Once persisted, a journal that could not be copied whole is finished by the next open.
    ok = journal_->apply();
    if (ok) {
      journal_->remove();
      physicalSize_ = size;
    }
  }
  journal_.reset();
  if (!ok) {
    // The structures in memory count as written, the file is as the last flush (or, when the journal outlived
    // us, the next open) leaves it: nothing more may be written over that.
    dropCache();
    damaged_ = true;
  }
  return ok;
}

// The sync comes last, so that it covers the structures and any bytes still gathered.
template <class T>
bool FileDB<T>::Sync() {
  return guard("Unknown exception caught when synchronizing DB file", [&] {
    if (!open_) {
      setError(kDbNotInitialized);
      return false;
    }
    if (!Flush(false) || !writeGathered()) return false;
    if (!readOnly_ && fd_ >= 0 && ::fsync(fd_) != 0) {
      setError(kDbSyncError);
      return false;
    }
    return true;
  });
}

template <class T>
bool FileDB<T>::SetOption(int option, int value) {
  return guard("Unknown exception caught when setting option for DB file", [&] {
    switch (option) {
      case 0:
        // Refused during a transaction, whose changes go to the log and not to the file.
        if (log_) return false;
        flushEveryChange_ = value != 0;
        return flushEveryChange_ && open_ ? Flush(false) : true;
      case 1:
        // Values below 2 become 2, which means reorganizing when more than half of the file is
        // free. The option therefore cannot set the factor to 0, the value that turns reorganizing
        // off.
        reorganizeFactor_ = value < 2 ? 2 : value;
        return open_ ? Flush(false) : true;
      case 2:
        trace_ = value != 0;
        if (trace_ && open_) Trace();
        return true;
      default:
        setError(kDbUnknownOption);
        return false;
    }
  });
}

// Appends every key to a text file beside the database. It walks with firstImpl and nextImpl and
// so moves phase_, which a caller's own walk also relies on.
template <class T>
void FileDB<T>::Trace() {
  if (!open_) return;
  FILE* out = std::fopen((Common::wideToUtf8(path_) + ".trace").c_str(), "a");
  if (out == nullptr) return;
  std::fputs("\nBegin of trace\n", out);
  KeyData<T> key(hashVariant_);
  for (bool ok = firstImpl(key); ok; ok = nextImpl(key)) {
    std::fputs("Key = ", out);
    const uint8_t* bytes = key.Data();
    for (int32_t i = 0; i < key.KeyLength(); ++i) {
      std::fprintf(out, "%02x", bytes[i]);
      // Puts a space after every fourth byte: a six-byte key prints as 01020304 0506.
      if (i % 4 == 3) std::fputc(' ', out);
    }
    std::fprintf(out, ", key size = %d, hash = %08x", key.KeyLength(), key.Hash());
    std::fprintf(out, ", value size = %d\n", static_cast<int>(key.ValueLength()));
  }
  std::fclose(out);
}

// A structural error carries its own text in the local character set. If that cannot be converted,
// the table's wording is used, so reporting an error does not raise another.
template <class T>
int FileDB<T>::ErrorText(std::wstring& text, bool fileWording) {
  if (error_ == kDbStructuralError) {
    try {
      text = Common::localToWide(exceptionText_.c_str());
    } catch (const Common::CharSetConverter::Exception&) {
      text = fileDBErrorText(error_, fileWording);
    }
  } else {
    text = fileDBErrorText(error_, fileWording);
  }
  return error_;
}

template <class T>
std::wstring FileDB<T>::LogPath() const {
  return log_ ? log_->path_ : std::wstring();
}

// ---- record operations -----------------------------------------------------------------------------------

template <class T>
bool FileDB<T>::checkWritable() {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (fd_ < 0) {
    // A database opened from a stream has no descriptor and gets this error rather than the
    // read-only one.
    setError(kDbNotOpen);
    return false;
  }
  if (readOnly_) {
    setError(kDbReadOnly);
    return false;
  }
  if (damaged_) {
    setException(kDamaged);
    return false;
  }
  return true;
}

template <class T>
bool FileDB<T>::Fetch(BasicKey<T>& key) {
  return guard("Unknown exception caught when fetching key from DB file", [&] { return fetchImpl(key); });
}

template <class T>
bool FileDB<T>::fetchImpl(BasicKey<T>& key) {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (!validKind(key.Kind()) || key.empty()) {
    setError(kDbInvalidKey);
    return false;
  }
  // The transaction's view comes first. An empty value in the log marks a record deleted by the
  // transaction, so the key is reported as not found without asking the file, which may still hold
  // it. Only a key unknown to the log is looked up below.
  if (log_) {
    if (log_->fetchImpl(key)) {
      if (key.ValueLength() != 0) return true;
      setError(kDbKeyNotFound);
      return false;
    }
    if (log_->error_ != kDbKeyNotFound) {
      setError(log_->error_);
      return false;
    }
  }
  if (!structuresLoaded()) return false;
  // The log may use another hash variant than the file, so the key is set to the file's variant
  // before the directory looks for it.
  key.SetHashVariant(hashVariant_);
  return directory_->fetch(key);
}

template <class T>
bool FileDB<T>::Store(BasicKey<T>& key, bool replace) {
  return guard("Unknown exception caught when storing key in DB file", [&] { return storeImpl(key, replace); });
}

template <class T>
bool FileDB<T>::finishChange(bool ok, bool changed) {
  if (!ok) return false;
  return changed ? Flush(true) : true;
}

template <class T>
bool FileDB<T>::beginChange(const BasicKey<T>& key) {
  if (!checkWritable()) return false;
  if (!validKind(key.Kind()) || key.empty()) {
    setError(kDbInvalidKey);
    return false;
  }
  // Remembered so that closing rewrites the file with the current hash.
  if (hashVariant_ == kLegacyHash) legacyChanged_ = true;
  return true;
}

template <class T>
bool FileDB<T>::storeImpl(BasicKey<T>& key, bool replace) {
  if (!beginChange(key)) return false;
  // During a transaction only the log changes; the file's own directory is left alone until the
  // commit.
  if (log_) {
    const bool ok = log_->storeImpl(key, replace);
    if (!ok) setError(log_->error_);
    return ok;
  }
  key.SetHashVariant(hashVariant_);
  return finishChange(directory_->store(key), true);
}

template <class T>
bool FileDB<T>::Delete(BasicKey<T>& key) {
  return guard("Unknown exception caught when deleting key from DB file", [&] { return deleteImpl(key); });
}

template <class T>
bool FileDB<T>::deleteImpl(BasicKey<T>& key) {
  if (!beginChange(key)) return false;
  if (log_) {
    // Asks the file's directory, not the log, whether the record exists. If it does, the log gets
    // an empty value as a deletion mark, since merely removing the key from the log would let the
    // file's record show through again. If it does not, the record can exist only in the log and
    // is deleted there.
    KeyAddress<T> probe(key.KeyLength(), key.Data(), 0, hashVariant_);
    bool ok;
    if (directory_->fetch(probe)) {
      KeyData<T> mark(key.KeyLength(), key.Data(), 0, nullptr, log_->hashVariant_);
      ok = log_->storeImpl(mark, true);
    } else if (error_ == kDbKeyNotFound) {
      ok = log_->deleteImpl(key);
    } else {
      return false;
    }
    if (!ok) setError(log_->error_);
    return ok;
  }
  key.SetHashVariant(hashVariant_);
  return finishChange(directory_->remove(key), true);
}

template <class T>
bool FileDB<T>::First(BasicKey<T>& key) {
  return guard("Unknown exception caught when finding first key in DB file", [&] { return firstImpl(key); });
}

template <class T>
bool FileDB<T>::Next(BasicKey<T>& key) {
  return guard("Unknown exception caught when finding next key in DB file", [&] { return nextImpl(key); });
}

template <class T>
bool FileDB<T>::firstImpl(BasicKey<T>& key) {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (!validKind(key.Kind())) {
    setError(kDbInvalidKey);
    return false;
  }
  // A walk has two phases: the log's keys without deletion marks, then the file's keys that the
  // log does not hold. With a, b and c in the file and a new b, a deleted c and an added d in the
  // log, the walk gives b and d in the log's order, then a.
  if (log_) {
    phase_ = 0;
    bool ok = log_->firstImpl(key);
    while (ok && key.ValueLength() == 0) ok = log_->nextImpl(key);
    if (ok) return true;
    if (log_->error_ != kDbNoNext) {
      setError(log_->error_);
      return false;
    }
  }
  phase_ = 1;
  if (!structuresLoaded()) return false;
  // The keys the log holds, which its own walk delivered; none without an open log, which spares the walk a
  // call per record.
  auto inLog = [this](const uint8_t* bytes, uint32_t length, uint32_t) {
    // Deletion marks are found too, which keeps deleted records out of the second phase.
    KeyAddress<T> probe(static_cast<int32_t>(length), bytes, 0, log_->hashVariant_);
    return log_->directory_->fetch(probe);
  };
  using SkipFn = typename HashDirectory<T>::SkipFn;
  return directory_->first(key, log_ && log_->open_ ? SkipFn(inLog) : SkipFn());
}

template <class T>
bool FileDB<T>::nextImpl(BasicKey<T>& key) {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (!validKind(key.Kind())) {
    setError(kDbInvalidKey);
    return false;
  }
  auto inLog = [this](const uint8_t* bytes, uint32_t length, uint32_t) {
    KeyAddress<T> probe(static_cast<int32_t>(length), bytes, 0, log_->hashVariant_);
    return log_->directory_->fetch(probe);
  };
  using SkipFn = typename HashDirectory<T>::SkipFn;
  // Phase 0 means the walk is still in the log. Without a log, no First has been made since the
  // open, or the transaction the walk began in is gone.
  if (phase_ == 0) {
    if (!log_) {
      setError(kDbNextNotInitialized);
      return false;
    }
    bool ok = log_->nextImpl(key);
    while (ok && key.ValueLength() == 0) ok = log_->nextImpl(key);
    if (ok) return true;
    if (log_->error_ != kDbNoNext) {
      setError(log_->error_);
      return false;
    }
    // The end of the log is not the end of the walk: it continues with the file's first key that
    // the log does not hold.
    phase_ = 1;
    if (!structuresLoaded()) return false;
    return directory_->first(key, log_->open_ ? SkipFn(inLog) : SkipFn());
  }
  if (!structuresLoaded()) return false;
  return directory_->next(key, log_ && log_->open_ ? SkipFn(inLog) : SkipFn());
}

// A failed commit that could not read the file back leaves no structures to read through.
template <class T>
bool FileDB<T>::structuresLoaded() {
  if (directory_) return true;
  setException(kDamaged);
  return false;
}

// The member templates are defined in this source file, so these two instantiations are what other
// sources link against. A further offset type would need its own line here.
template class FileDB<uint32_t>;
template class FileDB<uint64_t>;

}  // namespace Storage
