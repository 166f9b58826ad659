#include "velmokyr/FileTransfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "DORVI/IRemoteInvocationContext.h"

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

std::vector<unsigned char> ServedFile::NextBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  notePuller();
  if (file_ == nullptr) throw std::runtime_error("the file has been closed");
  // What the size announced and not yet handed out: a file read to its size ends with the empty chunk even
  // when it has grown since, and one that gives less has shrunk or failed to read.
  const uint64_t owed = static_cast<uint64_t>(size_) - std::min<uint64_t>(sent_, static_cast<uint64_t>(size_));
  std::vector<unsigned char> chunk(static_cast<size_t>(std::min<uint64_t>(chunkBytes_, owed)));
  const size_t n = chunk.empty() ? 0 : std::fread(chunk.data(), 1, chunk.size(), file_);
  if (n < chunk.size()) {
    failed_ = true;
    closed_.notify_all();
    throw std::runtime_error(std::ferror(file_) ? "cannot read the file" : "the file is shorter than its size");
  }
  sent_ += n;
  return chunk;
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

uint64_t pullFile(storage::IFileRetriever& retriever, const std::string& path) {
  return pullFile(retriever, path, PullProgress());
}

uint64_t pullFile(storage::IFileRetriever& retriever, const std::string& path, const PullProgress& progress) {
  const std::string part = path + ".part";
  std::FILE* out = nullptr;
  uint64_t written = 0;
  try {
    const int64_t size = retriever.GetSize();
    if (size < 0) throw std::runtime_error("the retriever announced a negative size");
    out = std::fopen(part.c_str(), "wb");
    if (out == nullptr) throw systemError("cannot create", part);
    for (;;) {
      const std::vector<unsigned char> chunk = retriever.NextBytes();
      if (chunk.empty()) {
        if (progress) progress(written, static_cast<uint64_t>(size));
        break;
      }
      // A peer that goes on past its announced size would fill the disk: the size bounds the transfer.
      if (chunk.size() > static_cast<uint64_t>(size) - written)
        throw std::runtime_error("the retriever handed out more bytes than its size");
      if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) throw systemError("cannot write", part);
      written += chunk.size();
      if (progress) progress(written, static_cast<uint64_t>(size));
    }
    if (written != static_cast<uint64_t>(size))
      throw std::runtime_error("the retriever ended before its size was reached");
    const int closed = std::fclose(out);
    out = nullptr;
    if (closed != 0) throw systemError("cannot write", part);
    retriever.Close();
    if (std::rename(part.c_str(), path.c_str()) != 0) throw systemError("cannot rename", part);
  } catch (...) {
    if (out != nullptr) std::fclose(out);
    std::remove(part.c_str());
    try {
      retriever.Close();  // lets a serving side that is still there free the file
    } catch (...) {
    }
    throw;
  }
  return written;
}

}  // namespace velmokyr
