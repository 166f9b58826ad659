#pragma once

// The writing half of an extraction, on threads of its own: the reader (one thread, as a storage allows)
// copies each file's stored bytes into memory and hands them over; a worker unpacks them (gzip or plain)
// into the file. Unpacking and writing then overlap with reading the next files.
//
// Ownership: a job owns the memory with the stored bytes and a descriptor of the file's folder.
// Thread: submit and finish are called by the reader thread only. Failure: a job that fails is recorded;
// finish reports the failed file that comes first in list order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Descriptor.h"

namespace Storage {
struct GzFile;
}

namespace kyrtools {
namespace package {

// The stored bytes all handed-over jobs may hold at once; the reader waits when they would be more.
constexpr size_t kMaxBytesInFlight = 64u * 1024 * 1024;
// A file stored with more bytes than this is unpacked by the reader itself.
constexpr size_t kMaxJobBytes = 16u * 1024 * 1024;

struct ExtractJob {
  size_t order = 0;
  Common::Descriptor folder;
  std::string name;
  // The path for a failure text.
  std::string target;
  // The stored bytes: gzip data, or the file's bytes as they are.
  std::vector<char> stored;
};

class ExtractWorkers {
public:
  explicit ExtractWorkers(unsigned threads);
  ~ExtractWorkers();
  ExtractWorkers(const ExtractWorkers&) = delete;
  ExtractWorkers& operator=(const ExtractWorkers&) = delete;

  void submit(ExtractJob job);
  // Whether a job has failed so far: the reader stops handing over more.
  bool failed();
  // Waits for every job. False when one failed; `target` is then the first failed file in list order.
  bool finish(std::string& target);

private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ExtractJob> queue_;
  size_t bytesInFlight_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  size_t failedOrder_ = 0;
  std::string failedTarget_;
  std::vector<std::thread> threads_;
};

// Unpacks stored bytes held in memory (gzip members, each checked, or plain bytes as they are) into the new
// or truncated file `name` of the folder, never through a symbolic link.
bool unpackInto(const std::vector<char>& stored, int folder, const std::string& name);

// Unpacks what `gz` reads (gzip data, or plain bytes as they are) into the new or truncated file `name` of
// the folder, never through a symbolic link. Takes over `gz` (null fails).
bool unpackInto(Storage::GzFile* gz, int folder, const std::string& name);

}  // namespace package
}  // namespace kyrtools
