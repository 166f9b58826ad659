/*
 * Unpacks gzip or plain bytes into files, either on the calling thread or through a queue served
 * by worker threads. submit adds a job, a worker takes the oldest one, unpacks it outside the lock
 * and records the outcome, and finish waits until nothing is queued or running. One mutex guards
 * the queue, the counters and the failure record. The submitter, the workers and finish all wait
 * on one condition variable, which is why it is signalled with notify_all.
 */
#include "package/ExtractWorkers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "package/PackageText.h"
#include "storage/GzFile.h"

#include <zlib.h>

namespace kyrtools {
namespace package {

namespace {

constexpr size_t kUnpackChunk = 256 * 1024;

}  // namespace

bool unpackInto(Storage::GzFile* gz, int folder, const std::string& name) {
  if (gz == nullptr) return false;
  struct Closer {
    Storage::GzFile* gz;
    // Closes the handle on every way out, a failed open of the target included.
    ~Closer() { Storage::GzFileClose(gz); }
  } closer{gz};
  Common::Descriptor out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return false;
  std::unique_ptr<char[]> buffer(new char[kUnpackChunk]);
  for (;;) {
    const int n = Storage::GzFileRead(gz, buffer.get(), kUnpackChunk);
    if (n == 0) break;
    if (n < 0 || !writeAllBytes(out.get(), buffer.get(), static_cast<size_t>(n))) return false;
  }
  return ::close(out.release()) == 0;
}

bool unpackInto(const std::vector<char>& stored, int folder, const std::string& name) {
  Common::Descriptor out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return false;
  const auto isGzip = [&](size_t at) {
    // The length test comes first so that at + 1 stays inside the data; a file of 0 or 1 bytes is
    // plain.
    return stored.size() - at >= 2 && static_cast<unsigned char>(stored[at]) == 0x1f &&
           static_cast<unsigned char>(stored[at + 1]) == 0x8b;
  };
  if (!isGzip(0)) {
    return writeAllBytes(out.get(), stored.data(), stored.size()) && ::close(out.release()) == 0;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::unique_ptr<char[]> buffer(new char[kUnpackChunk]);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = static_cast<uInt>(stored.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.get());
    zs.avail_out = kUnpackChunk;
    const int status = inflate(&zs, Z_NO_FLUSH);
    // Data cut off inside a member fails here: with no input left, inflate returns Z_BUF_ERROR.
    if (status != Z_OK && status != Z_STREAM_END) return false;
    if (!writeAllBytes(out.get(), buffer.get(), kUnpackChunk - zs.avail_out)) return false;
    if (status == Z_STREAM_END) {
      // Another member may follow; anything else after a member ends the data.
      const size_t at = stored.size() - zs.avail_in;
      if (!isGzip(at)) break;
      // The reset keeps next_in and avail_in, so the next member starts where the last one ended:
      // with 100 bytes stored and 40 left, at is 60.
      if (inflateReset(&zs) != Z_OK) return false;
    }
  }
  return ::close(out.release()) == 0;
}

ExtractWorkers::ExtractWorkers(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ExtractWorkers::~ExtractWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Workers leave only once the queue is empty, so jobs still queued are processed before the
    // joins return.
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ExtractWorkers::submit(ExtractJob job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With 60 MiB in flight a 4 MiB job goes in and a 5 MiB job waits. The test for 0 admits a job
  // larger than the whole limit, which would otherwise wait forever.
  changed_.wait(lock,
                [&] { return bytesInFlight_ == 0 || bytesInFlight_ + job.stored.size() <= kMaxBytesInFlight; });
  bytesInFlight_ += job.stored.size();
  queue_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();
}

bool ExtractWorkers::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

bool ExtractWorkers::finish(std::string& target) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, since a job being unpacked has already left it; work counts it
  // in running_ under the same lock.
  changed_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  if (failed_) target = failedTarget_;
  return !failed_;
}

void ExtractWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    ExtractJob job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // After a failure the rest is dropped, as the reader would not have gone on.
    const bool skip = failed_ && job.order > failedOrder_;
    lock.unlock();
    const bool done = skip || unpackInto(job.stored, job.folder.get(), job.name);
    lock.lock();
    --running_;
    bytesInFlight_ -= job.stored.size();
    // Jobs can end out of order: if job 5 fails while job 3 still runs and then fails too, job 3
    // replaces it. A skipped job counts as done and records nothing.
    if (!done && (!failed_ || job.order < failedOrder_)) {
      failed_ = true;
      failedOrder_ = job.order;
      failedTarget_ = job.target;
    }
    changed_.notify_all();
  }
}

}  // namespace package
}  // namespace kyrtools
