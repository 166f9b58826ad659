#pragma once

// The pull transfer of a file through a file retriever, both sides: a served retriever that hands out the
// bytes of a local file, and the puller that writes what a retriever hands out into a local file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/IConnection.h"
#include "DORVI/IPacketExtractor.h"
#include "common/Export.h"
#include "common/RefCnt.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {

// The largest chunk a served file hands out in one NextBytes.
constexpr size_t kFileChunkBytes = 1048576;

// Serves one local file to whoever holds a reference to it: GetSize, GetName, the chunks in order and an
// empty chunk at the end, then Close. The uploader activates it, passes it on and waits with waitClosed
// until the puller has closed it or has gone. Calls come on dispatcher threads, possibly several at once:
// one mutex guards the file and the counters.
class KYR_EXPORT ServedFile : public storage::FileRetrieverSkeleton {
public:
  // Failed: a read of the file came back short (the file shrank or cannot be read) and the puller was told.
  enum class End { Closed, PeerLost, TimedOut, Failed };

  // Opens `path` for reading; raises std::runtime_error when it cannot. `name` is what GetName answers.
  ServedFile(const std::string& path, std::wstring name, size_t chunkBytes = kFileChunkBytes);

  int64_t GetSize() override;
  std::wstring GetName() override;
  // A copy of nextChunk's bytes.
  std::vector<unsigned char> NextBytes() override;
  void Close() override;
  // Answers a remote NextBytes with the chunk read from the file straight into the answer: no buffer of
  // its own, and no copy between the file's bytes and the packet's.
  void invoke_NextBytes(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override;

  // Waits until Close has arrived (Closed), a read has failed (Failed), the connection of the puller's calls
  // has ended without it (PeerLost), or `bound` has passed (TimedOut). The file is closed on every outcome
  // but TimedOut and Failed.
  End waitClosed(std::chrono::milliseconds bound);
  // Bytes handed out so far.
  uint64_t sent();
  // The size the file had when it was opened.
  int64_t size() const { return size_; }
  // Whether a read came back short.
  bool failed();

protected:
  ~ServedFile() override;

  // The next chunk, read into the one buffer every chunk a local caller takes reuses: the bytes stay valid
  // until the next call, which the caller holds off with `serving_`. A file that cannot be read or hands
  // out fewer bytes than its size still owes (it shrank after opening), or that has been closed, goes to
  // readFailed; the file is failed then (but for a closed one).
  const std::vector<unsigned char>& nextChunk();

  // What a failed read of a chunk raises, which the puller receives as a remote failure: `failure` itself
  // unless a served file tells it otherwise. Called with no lock held.
  [[noreturn]] virtual void readFailed(const std::runtime_error& failure);

  // Held from the reading of a chunk until its bytes have been copied out.
  std::mutex serving_;

private:
  void notePuller();
  // Under mutex_: the bytes of the next chunk, those the size still owes up to a chunk.
  size_t owedChunk();
  // Under mutex_: reads `n` bytes of the chunk at `to`, failing the file when fewer come.
  void readInto(unsigned char* to, size_t n);

  const std::wstring name_;
  const size_t chunkBytes_;
  // Sized to the chunk a local caller is served; it never grows beyond the first chunk's size, so a transfer
  // costs one allocation and one set of page faults rather than one for every chunk. Remote calls leave it
  // empty.
  std::vector<unsigned char> buffer_;
  std::mutex mutex_;
  std::condition_variable closed_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
  uint64_t sent_ = 0;
  bool isClosed_ = false;
  bool peerLost_ = false;
  bool failed_ = false;
  // The connection of the latest call, watched while the transfer runs and dropped when it ends.
  Common::SmartPtr<DORVI::IConnection> puller_;
};

// The file a download writes before it becomes its target: made anew in the target's folder under an
// unpredictable name of the form "." + target name + "." + 12 hexadecimal digits + ".part", created
// exclusively (never an existing file, never through a link), owner-only while empty and then with the
// target's permissions (a new target's: those the umask gives). It is locked for as long as it lives, so
// that making one first removes what an earlier download of the same target left (a process killed
// mid-transfer) without touching a download that is still running. Destroyed without `commit`, it is removed.
//
// Failure: std::runtime_error with errno set, when the target exists and is not a regular file (EEXIST;
// neither a link, a folder nor a device is replaced), or when the folder takes no new file.
class KYR_EXPORT PartFile {
public:
  explicit PartFile(const std::string& target);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::string& path() const { return path_; }
  // Appends all of `data` (std::runtime_error on a write failure).
  void write(const unsigned char* data, size_t size);
  // Makes the written file the target (std::runtime_error when that fails, or when the target has become
  // something else than a regular file meanwhile).
  void commit();

private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
};

// One NextBytes of `retriever`, its bytes handed to `take` in parts: where they lie in the answer for a
// remote retriever, so that they are copied once on their way, and as the one vector NextBytes returns for
// a local one. `sized` is told the chunk's length first, once the answer is there (0 for the empty chunk).
// What NextBytes, `sized` or `take` raise passes on.
KYR_EXPORT void nextBytesInParts(storage::IFileRetriever& retriever, const DORVI::IPacketExtractor::ByteSize& sized,
                                 const DORVI::IPacketExtractor::ByteParts& take);

// Pulls the whole file that `retriever` serves into `path`: GetSize, NextBytes until the first empty chunk,
// then Close. The bytes go to a PartFile, which becomes `path` only once the empty chunk has come and the
// byte count equals the announced size, so a file at `path` is always complete. A transfer that fails (the
// remote failures, a peer that hands out more bytes than it announced or fewer, a local write error) removes
// the partial file and raises: the remote exception as it came, std::runtime_error otherwise. Returns the
// number of bytes written.
KYR_EXPORT uint64_t pullFile(storage::IFileRetriever& retriever, const std::string& path);
// The same, telling `progress` the bytes received so far and the announced size after every NextBytes, the
// final empty one included.
using PullProgress = std::function<void(uint64_t received, uint64_t size)>;
KYR_EXPORT uint64_t pullFile(storage::IFileRetriever& retriever, const std::string& path,
                             const PullProgress& progress);
// The same into a part file the caller has made already (and which it commits here).
KYR_EXPORT uint64_t pullFile(storage::IFileRetriever& retriever, PartFile& part, const PullProgress& progress);

}  // namespace velmokyr
