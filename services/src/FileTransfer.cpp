#include "velmokyr/FileTransfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Writes the chunks of one download to its part file on a thread of its own, so that the write of one chunk
// (a copy into fresh page-cache pages, which can cost as much as the chunk's round trip) overlaps the round
// trip of the next. It holds no chunk of its own: it writes from the caller's one chunk buffer, which the
// caller fills again only after waitWritten, so a download keeps one chunk as a download that writes in line
// does. The first chunk is written in line, so a file of one chunk starts no thread.
class ChunkWriter {
public:
  explicit ChunkWriter(PartFile& part) : part_(part) {}
  ~ChunkWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Starts writing `chunk`, which the caller leaves alone until waitWritten has returned.
  void write(const std::vector<unsigned char>& chunk) {
    if (!thread_.joinable()) {
      if (!started_) {
        started_ = true;
        part_.write(chunk.data(), chunk.size());
        return;
      }
      thread_ = std::thread([this] { run(); });
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = &chunk;
    }
    changed_.notify_all();
  }

  // Waits until the chunk handed over last has been written; raises its write failure.
  void waitWritten() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_ == nullptr; });
    if (failure_) std::rethrow_exception(failure_);
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stop_ || pending_ != nullptr; });
      if (pending_ == nullptr) return;
      const std::vector<unsigned char>& chunk = *pending_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        if (!failure_) part_.write(chunk.data(), chunk.size());
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) failure_ = failure;
      pending_ = nullptr;
      changed_.notify_all();
    }
  }

  PartFile& part_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::vector<unsigned char>* pending_ = nullptr;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The next chunk into `chunk`, reusing its storage (a fresh megabyte for every chunk costs an allocation and
// a page fault for every page written) once the writer is done with the chunk before; the writer has
// written that one when this returns.
void nextChunk(storage::IFileRetriever& retriever, ChunkWriter& writer, std::vector<unsigned char>& chunk) {
  nextBytesInParts(
      retriever,
      [&](size_t size) {
        writer.waitWritten();
        chunk.clear();
        chunk.reserve(size);
      },
      [&chunk](const unsigned char* from, size_t n) { chunk.insert(chunk.end(), from, from + n); });
  // A failed call may have left before its answer was taken: the writer is done all the same.
  writer.waitWritten();
}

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
    std::vector<unsigned char> chunk;
    {
      ChunkWriter writer(part);
      for (;;) {
        nextChunk(retriever, writer, chunk);
        if (chunk.empty()) {
          if (progress) progress(received, static_cast<uint64_t>(size));
          break;
        }
        // A peer that goes on past its announced size would fill the disk: the size bounds the transfer.
        if (chunk.size() > static_cast<uint64_t>(size) - received)
          throw std::runtime_error("the retriever handed out more bytes than its size");
        writer.write(chunk);
        received += chunk.size();
        if (progress) progress(received, static_cast<uint64_t>(size));
      }
    }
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
