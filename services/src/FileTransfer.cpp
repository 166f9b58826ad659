#include "velmokyr/FileTransfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "DORVI/ICompletionHandler.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteInvocationContext.h"
#include "velmokyr/CallFrame.h"

namespace velmokyr {

namespace {

std::runtime_error systemError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

// How often a waiting uploader looks whether its puller is still connected.
constexpr std::chrono::milliseconds kPeerPoll(20);

}  // namespace

ServedFile::ServedFile(const std::string& path, std::wstring name, size_t chunkBytes)
    : name_(std::move(name)), chunkBytes_(chunkBytes == 0 ? 1 : chunkBytes) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) throw systemError("cannot open", path);
  // Only a regular file has a size to announce: a folder opens for reading here, but its "size" is no count
  // of bytes anyone can pull.
  struct stat status {};
  const bool regular = ::fstat(::fileno(file_), &status) == 0 && S_ISREG(status.st_mode);
  if (!regular) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    std::fclose(file_);
    errno = error;
    throw systemError("cannot open", path);
  }
  if (std::fseek(file_, 0, SEEK_END) != 0 || (size_ = std::ftell(file_)) < 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
    std::fclose(file_);
    throw systemError("cannot size", path);
  }
}

ServedFile::~ServedFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void ServedFile::notePuller() {
  DORVI::IRemoteInvocationContext* call = DORVI::IRemoteInvocationContext::current();
  if (call != nullptr && call->getConnection() != nullptr) puller_ = call->getConnection();
}

int64_t ServedFile::GetSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  notePuller();
  return size_;
}

std::wstring ServedFile::GetName() {
  std::lock_guard<std::mutex> lock(mutex_);
  notePuller();
  return name_;
}

namespace {

// A read of a chunk that failed, told apart from the failures of the answer's packet.
class ReadFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace

size_t ServedFile::owedChunk() {
  notePuller();
  if (file_ == nullptr) throw ReadFailure("the file has been closed");
  // What the size announced and not yet handed out: a file read to its size ends with the empty chunk even
  // when it has grown since, and one that gives less has shrunk or failed to read.
  const uint64_t owed = static_cast<uint64_t>(size_) - std::min<uint64_t>(sent_, static_cast<uint64_t>(size_));
  return static_cast<size_t>(std::min<uint64_t>(chunkBytes_, owed));
}

void ServedFile::readInto(unsigned char* to, size_t n) {
  if (std::fread(to, 1, n, file_) == n) return;
  failed_ = true;
  closed_.notify_all();
  throw ReadFailure(std::ferror(file_) ? "cannot read the file" : "the file is shorter than its size");
}

void ServedFile::readFailed(const std::runtime_error& failure) { throw failure; }

const std::vector<unsigned char>& ServedFile::nextChunk() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.resize(owedChunk());
    if (!buffer_.empty()) readInto(buffer_.data(), buffer_.size());
    sent_ += buffer_.size();
  } catch (const ReadFailure& failure) {
    readFailed(failure);
  }
  return buffer_;
}

std::vector<unsigned char> ServedFile::NextBytes() {
  std::lock_guard<std::mutex> serving(serving_);
  return nextChunk();
}

void ServedFile::invoke_NextBytes(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {
  extractor.beginRecord(storage::FileRetrieverMethods::NextBytesArguments);
  extractor.endRecord();
  const std::unique_ptr<tellum::IToken> trace = continueTrace(readTelemetryContext(extractor));
  std::lock_guard<std::mutex> serving(serving_);
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = owedChunk();
    inserter.beginRecord(storage::FileRetrieverMethods::returnValue);
    inserter.insertFilledByteVector(0, n, [this](unsigned char* to, size_t part) { readInto(to, part); });
    inserter.endRecord();
    sent_ += n;
  } catch (const ReadFailure& failure) {
    readFailed(failure);
  }
}

void ServedFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  puller_ = nullptr;  // nothing more to watch
  isClosed_ = true;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  closed_.notify_all();
}

ServedFile::End ServedFile::waitClosed(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (isClosed_) return End::Closed;
    if (failed_) return End::Failed;
    if (puller_ && !puller_->isConnected()) {
      if (file_ != nullptr) std::fclose(file_);
      file_ = nullptr;
      puller_ = nullptr;
      peerLost_ = true;
    }
    if (peerLost_) return End::PeerLost;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return End::TimedOut;
    closed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kPeerPoll, until - now));
  }
}

bool ServedFile::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

uint64_t ServedFile::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

namespace {

// The bytes of the target's own name a part file's name keeps, so that the name stays within NAME_MAX.
constexpr size_t kPartNameKeeps = 200;
constexpr size_t kPartRandomDigits = 12;
constexpr const char kPartSuffix[] = ".part";

struct SplitPath {
  std::string folder;  // with its trailing "/", or empty for the current folder
  std::string name;
};

SplitPath splitPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// "." + the kept part of the name + "."; a part file's name is this, the digits and ".part".
std::string partPrefix(const std::string& name) { return "." + name.substr(0, kPartNameKeeps) + "."; }

bool isOurPartName(const std::string& entry, const std::string& prefix) {
  const size_t suffix = sizeof kPartSuffix - 1;
  if (entry.size() != prefix.size() + kPartRandomDigits + suffix || entry.compare(0, prefix.size(), prefix) != 0 ||
      entry.compare(entry.size() - suffix, suffix, kPartSuffix) != 0)
    return false;
  for (size_t i = prefix.size(); i < prefix.size() + kPartRandomDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(entry[i])) || std::isupper(static_cast<unsigned char>(entry[i])))
      return false;
  return true;
}

// Removes the part files of the target that no living download holds: ours alone (a regular file of this
// user), and only once its lock is ours too.
void removeLeftovers(const SplitPath& target) {
  const std::string folder = target.folder.empty() ? "." : target.folder;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = partPrefix(target.name);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!isOurPartName(entry->d_name, prefix)) continue;
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

std::string randomDigits() {
  static_assert(kPartRandomDigits == 12, "48 random bits, as 12 hexadecimal digits");
  unsigned long long bits = 0;
  size_t got = 0;
  while (got < 6) {
    const ssize_t n = ::getrandom(reinterpret_cast<unsigned char*>(&bits) + got, 6 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("cannot draw a name for", "a part file");
    got += static_cast<size_t>(n);
  }
  char digits[kPartRandomDigits + 1];
  std::snprintf(digits, sizeof digits, "%012llx", bits);
  return digits;
}

[[noreturn]] void notARegularFile(const std::string& path) {
  errno = EEXIST;
  throw std::runtime_error("'" + path + "' exists and is not a regular file");
}

}  // namespace

PartFile::PartFile(const std::string& target) : target_(target) {
  struct stat existing {};
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) notARegularFile(target);
  const SplitPath split = splitPath(target);
  removeLeftovers(split);
  // A handful of tries: a clash of 48 random bits means someone else makes names in our pattern.
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    path_ = split.folder + partPrefix(split.name) + randomDigits() + kPartSuffix;
    // Owner-only while it is being made; a new target's file gets what the umask gives, as any new file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd_ < 0 && errno != EEXIST) throw systemError("cannot create", path_);
  }
  if (fd_ < 0) throw systemError("cannot create", path_);
  const bool ready = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 &&
                     (!exists || ::fchmod(fd_, existing.st_mode & 0777) == 0);
  if (!ready) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    errno = error;
    throw systemError("cannot prepare", path_);
  }
}

PartFile::~PartFile() {
  if (fd_ < 0) return;
  // Removed before the lock goes with the descriptor: no one else's clean-up can take it meanwhile.
  ::unlink(path_.c_str());
  ::close(fd_);
}

void PartFile::write(const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw systemError("cannot write", path_);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void PartFile::write(const struct iovec* parts, size_t count) {
  // A copy of the window still to go, so that a partial write can move its first part on.
  iovec window[IOV_MAX];
  while (count > 0) {
    const size_t n = std::min<size_t>(count, IOV_MAX);
    std::copy(parts, parts + n, window);
    parts += n;
    count -= n;
    for (iovec* at = window;;) {
      while (at != window + n && at->iov_len == 0) ++at;
      if (at == window + n) break;
      const ssize_t wrote = ::writev(fd_, at, static_cast<int>(window + n - at));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw systemError("cannot write", path_);
      for (size_t left = static_cast<size_t>(wrote); left > 0;) {
        const size_t here = std::min(left, at->iov_len);
        at->iov_base = static_cast<char*>(at->iov_base) + here;
        at->iov_len -= here;
        left -= here;
        if (at->iov_len == 0) ++at;
      }
    }
  }
}

void PartFile::commit() {
  struct stat existing {};
  if (::lstat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) notARegularFile(target_);
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw systemError("cannot rename", path_);
  ::close(fd_);
  fd_ = -1;
}

uint64_t pullFile(storage::IFileRetriever& retriever, const std::string& path) {
  return pullFile(retriever, path, PullProgress());
}

uint64_t pullFile(storage::IFileRetriever& retriever, const std::string& path, const PullProgress& progress) {
  std::unique_ptr<PartFile> part;
  try {
    part.reset(new PartFile(path));
  } catch (...) {
    try {
      retriever.Close();  // lets a serving side that is still there free the file
    } catch (...) {
    }
    throw;
  }
  return pullFile(retriever, *part, progress);
}

namespace {

// Pulls the chunks of one download on two threads that take turns, the caller's and one helper: the thread
// whose answer has just come asks the other to send the next NextBytes at once, then writes its chunk to the
// part file straight from the answer's packet. The write of one chunk (a copy into fresh page-cache pages,
// about as long as the chunk's round trip) so overlaps the round trip of the next, and no chunk is copied
// out of its packet on the way. The wire stays as it is: the next request goes only once the answer before
// it has fully arrived, so one NextBytes is outstanding at a time and the server hands the chunks out in
// order. At most two chunks are held, the one being written and the one that arrived meanwhile, which waits
// for that write: the chunks reach the file in order. A chunk that leaves nothing more to receive is followed
// by the final, empty NextBytes on the same thread, so a file of one chunk starts no helper.
//
// Progress is told on the caller's thread, chunk by chunk in order, once each chunk has been written.
class ChunkRelay {
public:
  ChunkRelay(storage::IFileRetriever& retriever, PartFile& part, uint64_t size, const PullProgress& progress)
      : retriever_(retriever), part_(part), size_(size), progress_(progress) {}
  ~ChunkRelay() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (helper_.joinable()) helper_.join();
  }
  ChunkRelay(const ChunkRelay&) = delete;
  ChunkRelay& operator=(const ChunkRelay&) = delete;

  // Runs the whole pull on the caller's thread and the helper; raises the first failure of either. Returns
  // the bytes received.
  uint64_t run() {
    turns(kCaller);
    std::unique_lock<std::mutex> lock(mutex_);
    // The helper may be inside a call still (its answer ends it, or the failure that stopped the caller).
    changed_.wait(lock, [this] { return !helperBusy_; });
    if (failure_) std::rethrow_exception(failure_);
    tellProgress(lock);
    if (failure_) std::rethrow_exception(failure_);
    return received_;
  }

private:
  static constexpr int kCaller = 0;
  static constexpr int kHelper = 1;

  // The calls of thread `self`: each as its turn comes, until the empty chunk or a failure ends the pull.
  void turns(int self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (self == kCaller) tellProgress(lock);
      changed_.wait(lock, [&] { return done_ || (callOwed_ && turn_ == self) || (self == kCaller && !told_.empty()); });
      if (done_) break;
      if (!callOwed_ || turn_ != self) continue;  // progress to tell
      callOwed_ = false;
      const uint64_t index = calls_++;
      lock.unlock();
      std::exception_ptr failure;
      bool empty = false;
      try {
        empty = call(self, index);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        if (!failure_) failure_ = failure;
        done_ = true;
      } else {
        written_ = index + 1;
        told_.push_back(received_);
        if (empty) done_ = true;
      }
      changed_.notify_all();
    }
    if (self == kHelper) helperBusy_ = false;
    changed_.notify_all();
  }

  // NextBytes number `index`; true for the empty chunk.
  bool call(int self, uint64_t index) {
    bool empty = false;
    // The parts of the chunk as they lie in the answer, written with one system call once all are known (an
    // answer arrives in many small segments).
    std::vector<iovec> parts;
    size_t chunk = 0;
    size_t gathered = 0;
    nextBytesInParts(
        retriever_,
        [&](size_t n) {
          std::unique_lock<std::mutex> lock(mutex_);
          // A peer that goes on past its announced size would fill the disk: the size bounds the transfer.
          if (n > size_ - announced_) throw std::runtime_error("the retriever handed out more bytes than its size");
          announced_ += n;
          empty = n == 0;
          if (!empty) {
            callOwed_ = true;
            turn_ = announced_ < size_ ? 1 - self : self;
            if (turn_ == kHelper && !helper_.joinable()) startHelper();
            changed_.notify_all();
          }
          // The chunk before goes to the file first.
          changed_.wait(lock, [&] { return failure_ || written_ == index; });
          if (failure_) throw Stopped();
          received_ += n;
          chunk = n;
        },
        [&](const unsigned char* from, size_t n) {
          parts.push_back(iovec{const_cast<unsigned char*>(from), n});
          gathered += n;
          if (gathered == chunk) part_.write(parts.data(), parts.size());
        });
    return empty;
  }

  // Under mutex_.
  void startHelper() {
    helperBusy_ = true;
    helper_ = std::thread([this] { turns(kHelper); });
  }

  // Under `lock`, on the caller's thread: tells the progress of the chunks written since it last told.
  void tellProgress(std::unique_lock<std::mutex>& lock) {
    while (!told_.empty() && !failure_) {
      const uint64_t received = told_.front();
      told_.pop_front();
      if (!progress_) continue;
      lock.unlock();
      std::exception_ptr failure;
      try {
        progress_(received, size_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        if (!failure_) failure_ = failure;
        done_ = true;
        changed_.notify_all();
      }
    }
  }

  // What a thread waiting for the chunk before raises once the other thread has failed: never the pull's
  // own failure, which the first failure is.
  struct Stopped {};

  storage::IFileRetriever& retriever_;
  PartFile& part_;
  const uint64_t size_;
  const PullProgress& progress_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool callOwed_ = true;  // the first call, the caller's
  int turn_ = kCaller;
  uint64_t calls_ = 0;
  uint64_t written_ = 0;  // chunks written, in order
  uint64_t announced_ = 0;  // bytes of the chunks whose answers have come
  uint64_t received_ = 0;  // bytes of the chunks that have gone or are going to the file
  // The received counts of the chunks written whose progress the caller has not told yet: two at most, as
  // the helper writes one chunk for each of the caller's.
  std::deque<uint64_t> told_;
  bool done_ = false;
  bool helperBusy_ = false;
  std::exception_ptr failure_;
  std::thread helper_;
};

}  // namespace

void nextBytesInParts(storage::IFileRetriever& retriever, const DORVI::IPacketExtractor::ByteSize& sized,
                      const DORVI::IPacketExtractor::ByteParts& take) {
  auto* stub = dynamic_cast<storage::FileRetrieverStub*>(&retriever);
  if (stub == nullptr || stub->getRemoteObject() == nullptr) {
    const std::vector<unsigned char> chunk = retriever.NextBytes();
    sized(chunk.size());
    if (!chunk.empty()) take(chunk.data(), chunk.size());
    return;
  }
  class Parts : public DORVI::ICompletionHandler {
  public:
    Parts(const DORVI::IPacketExtractor::ByteSize& sized, const DORVI::IPacketExtractor::ByteParts& take)
        : sized_(sized), take_(take) {}
    void onResult(DORVI::IPacketExtractor& extractor) override {
      extractor.beginRecord(storage::FileRetrieverMethods::returnValue);
      extractor.extractByteVectorParts(0, sized_, take_);
      extractor.endRecord();
    }

  private:
    const DORVI::IPacketExtractor::ByteSize& sized_;
    const DORVI::IPacketExtractor::ByteParts& take_;
  } parts(sized, take);
  callRemote(stub->getRemoteObject(), storage::FileRetrieverMethods::NextBytes, &parts,
             storage::FileRetrieverMethods::NextBytesArguments, true, [](DORVI::IPacketInserter&) {});
}

uint64_t pullFile(storage::IFileRetriever& retriever, PartFile& part, const PullProgress& progress) {
  uint64_t received = 0;
  try {
    const int64_t size = retriever.GetSize();
    if (size < 0) throw std::runtime_error("the retriever announced a negative size");
    received = ChunkRelay(retriever, part, static_cast<uint64_t>(size), progress).run();
    if (received != static_cast<uint64_t>(size))
      throw std::runtime_error("the retriever ended before its size was reached");
    retriever.Close();
    part.commit();
  } catch (...) {
    try {
      retriever.Close();  // lets a serving side that is still there free the file
    } catch (...) {
    }
    throw;
  }
  return received;
}

}  // namespace velmokyr
