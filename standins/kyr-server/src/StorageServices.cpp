/*
 * Answers storage calls by noting their arguments, turning the ticket into a store caller and
 * handing the work to the Store, and moves file bytes both ways in chunks. An upload is checked
 * first, then pulled chunk by chunk into one buffer that becomes the stored version. That buffer's
 * deleter, giveBack, may keep it in a process-wide spare slot for takeBuffer to reuse. A download
 * wraps a version in a retriever that Retrievers lists and activates in the core. Its chunks leave
 * through NextBytes or invoke_NextBytes, which share one read position. The spare slot, each
 * retriever and the list have their own mutexes.
 */
#include "StorageServices.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "DORVI/Exception.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/FileTransfer.h"
#include "ServiceNotes.h"
#include "Text.h"

namespace kyrstandin {

namespace {

// Starts from an explicit array, so that an empty list is noted as [] and not as null.
nlohmann::json authNote(const std::vector<KYREntityAuthorization>& auth) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& entry : auth) {
    out.push_back({{"entity", entry.entity}, {"authorization", entry.authorization}, {"deny", entry.deny}});
  }
  return out;
}

// Makes the inner part of a large buffer resident at once, in huge pages where the kernel has them: an upload
// lands in memory no one has touched yet, and a fault per small page while the bytes are copied in costs more
// than the copy (several times more on a virtual machine). Both are advice; a kernel that knows neither
// leaves the pages to come one fault at a time.
void prepareBuffer(const char* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // Rounds the start up and the end down to 2 MiB, so that the advice covers whole huge pages
  // inside the buffer and touches no neighbouring memory. A buffer at 0x300000 of 0x500000 bytes
  // gives 0x400000 to 0x800000, and the first 1 MiB is left to ordinary faults.
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  // Small buffers may hold no whole huge page, and the rounded start can then lie past the end.
  // Without this return the unsigned length below would wrap to a huge number.
  if (end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// The buffer of a large upload's version that has gone, kept for the next large upload it fits: one at most,
// of at most the largest upload, so that a server that keeps taking uploads does not fault in and clear its
// memory anew for each. Taken only by an upload of at least half its capacity, so that a small version never
// pins a large buffer.
constexpr size_t kSpareFrom = size_t{2} << 20;

struct Spare {
  std::mutex mutex;
  // Null while nothing is kept; read and changed only under `mutex`.
  std::unique_ptr<std::string> buffer;
};

Spare& spare() {
  static Spare* s = new Spare();  // outlives every version, however late one goes
  return *s;
}

// The deleter of each upload buffer, run by whichever thread drops the last reference. The
// const_cast is allowed because takeBuffer creates each string as non-const. Ownership is taken
// first, so the string is freed on return unless the swap below puts it into the slot.
void giveBack(const std::string* given) {
  std::unique_ptr<std::string> buffer(const_cast<std::string*>(given));
  // Capacity counts here, not length: a failed upload that appended little still gives back a
  // large buffer worth keeping.
  if (buffer->capacity() < kSpareFrom) return;
  Spare& kept = spare();
  std::lock_guard<std::mutex> lock(kept.mutex);
  // The larger of the two stays; the other goes when `buffer` does, after the lock.
  if (!kept.buffer || kept.buffer->capacity() < buffer->capacity()) std::swap(kept.buffer, buffer);
}

using Buffer = std::unique_ptr<std::string, void (*)(const std::string*)>;

// Gives an empty string with room for at least `size` bytes, so that appending up to that many
// never moves the storage. The deleter travels with the pointer, so an upload that throws midway
// also ends in giveBack.
Buffer takeBuffer(size_t size) {
  if (size >= kSpareFrom) {
    Spare& kept = spare();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // A spare of 100 MiB serves uploads from 50 to 100 MiB. One of 40 MiB gets a new buffer and
    // leaves the spare where it is.
    if (kept.buffer && kept.buffer->capacity() >= size && kept.buffer->capacity() / 2 <= size) {
      // Clearing drops the old bytes but keeps the capacity, and with it the memory already
      // faulted in. release() then empties the slot, so no second upload can get the same buffer.
      kept.buffer->clear();
      return Buffer(kept.buffer.release(), giveBack);
    }
  }
  // Owned before reserve() runs, so that a failed allocation does not leak the string.
  Buffer buffer(new std::string(), giveBack);
  buffer->reserve(size);
  // The address must be read after reserve(), which moves the storage.
  prepareBuffer(buffer->data(), buffer->capacity());
  return buffer;
}

}  // namespace

// `size` must not be negative, since it is cast to an unsigned length for the reservation. The
// chunks are appended in the order they come, and the string turns const only when the whole file
// is there.
std::shared_ptr<const std::string> pullUpload(velmokyr::storage::IFileRetriever& retriever, int64_t size) {
  Buffer content = takeBuffer(static_cast<size_t>(size));
  for (int64_t chunks = 0;; ++chunks) {
    // Checked before each request, and the closing empty chunk counts too. The size bound alone
    // would let a retriever that sends one byte at a time take as many calls as the file has
    // bytes.
    if (chunks >= StorageServed::kMaxUploadChunks) throw DORVI::UserException(413, "too many chunks", false);
    // The bytes go from the answer straight into the version, once the chunk is known to fit.
    size_t n = 0;
    velmokyr::nextBytesInParts(
        retriever,
        [&](size_t chunk) {
          // The content never exceeds `size`, so the subtraction cannot wrap, while adding the
          // chunk to the length could. With size 10 and 8 bytes held, a chunk of 2 passes and one
          // of 3 is refused before any of it is appended.
          if (static_cast<uint64_t>(chunk) > static_cast<uint64_t>(size) - content->size()) {
            throw DORVI::UserException(400, "the file is longer than its size", false);
          }
          n = chunk;
        },
        [&content](const unsigned char* from, size_t part) {
          content->append(reinterpret_cast<const char*>(from), part);
        });
    // Only an empty chunk ends the file, even when all `size` bytes are in. That one more request
    // is what catches a file longer than announced.
    if (n == 0) break;
  }
  // Closed before the length check, so that the retriever of a file that proves too short is
  // closed as well.
  retriever.Close();
  if (static_cast<int64_t>(content->size()) != size) {
    throw DORVI::UserException(400, "the file is shorter than its size", false);
  }
  // The deleter must be passed again, since release() gives up only the pointer. If the shared_ptr
  // cannot allocate its control block, it calls giveBack on the string itself.
  return std::shared_ptr<const std::string>(content.release(), giveBack);
}

// Needs no lock, as version_ is const. Like GetName, it still answers after Close.
int64_t RetrieverServed::GetSize() {
  arguments();
  return static_cast<int64_t>(version_.content->size());
}

std::wstring RetrieverServed::GetName() {
  arguments();
  return version_.fileName;
}

// Moves the shared position on by one chunk and gives a pointer into the version, not a copy. A
// file of 1 MiB and one byte gives 1048576 bytes, then 1, then 0 on each further call until
// closed. at_ never passes the end, so the subtraction cannot wrap. The content must not be null,
// which GetObjectVersion ensures before it opens a retriever.
std::pair<const unsigned char*, size_t> RetrieverServed::nextChunk() {
  if (closed_) throw DORVI::UserException(410, "the retriever is closed", false);
  const std::string& content = *version_.content;
  const size_t n = std::min(kChunkBytes, content.size() - at_);
  const auto* from = reinterpret_cast<const unsigned char*>(content.data()) + at_;
  at_ += n;
  return {from, n};
}

std::vector<unsigned char> RetrieverServed::NextBytes() {
  arguments();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto chunk = nextChunk();
  // Byte pointers, not the string's own iterators: a copy between char and unsigned char iterators goes
  // one byte at a time.
  return std::vector<unsigned char>(chunk.first, chunk.first + chunk.second);
}

void RetrieverServed::invoke_NextBytes(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) {
  using velmokyr::storage::FileRetrieverMethods;
  // The arguments record has no fields to read, but it must be opened and closed before the
  // telemetry context that follows it can be read.
  extractor.beginRecord(FileRetrieverMethods::NextBytesArguments);
  extractor.endRecord();
  // Kept in a local so that the trace token lives until the answer has been written.
  const std::unique_ptr<tellum::IToken> trace = velmokyr::continueTrace(velmokyr::readTelemetryContext(extractor));
  arguments();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto chunk = nextChunk();
  const unsigned char* from = chunk.first;
  inserter.beginRecord(FileRetrieverMethods::returnValue);
  // The length goes in first and the bytes through the callback. As the callback may fill the
  // vector in several parts, `from` is captured by reference and moves on by each part's length.
  inserter.insertFilledByteVector(
      0, chunk.second,
      [&from](unsigned char* to, size_t n) {
        std::memcpy(to, from, n);
        from += n;
      },
      chunk.first);
  inserter.endRecord();
}

// Closing twice does no harm. Only further chunks are refused; the version stays held until the
// retriever itself goes.
void RetrieverServed::Close() {
  arguments();
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

// Called from Retrievers::open with the list's mutex held, so the order is list first, retriever
// second. Code that holds a retriever's mutex must not take the list's.
bool RetrieverServed::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// Sweeps closed retrievers out before testing the limit, so that they do not count against it:
// with 256 listed and one closed, the new one gets in. Core calls wait until the mutex is
// released.
Common::SmartPtr<velmokyr::storage::IFileRetriever> Retrievers::open(Context& context, Store::Version version) {
  Common::SmartPtr<Served<RetrieverServed>> retriever(new Served<RetrieverServed>(context, std::move(version)));
  std::vector<Common::SmartPtr<Served<RetrieverServed>>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Brings those still open to the front in their old order. Open A, closed B, open C becomes A,
    // C, then B, and `closed` points at B.
    const auto closed = std::stable_partition(open_.begin(), open_.end(), [](auto& r) { return !r->closed(); });
    // Copied out before the erase, so that the closed ones stay alive until they are deactivated
    // below.
    done.assign(closed, open_.end());
    open_.erase(closed, open_.end());
    // The list never exceeds kMaxOpen, so one swept entry is enough to get below it. When this
    // throws, the sweep has found nothing, and no retriever is dropped from the list without being
    // deactivated.
    if (open_.size() >= kMaxOpen) {
      throw DORVI::UserException(429, "too many open retrievers; close some first", false);
    }
    open_.push_back(retriever);
  }
  for (auto& old : done) context.core.deactivate(old.get());
  context.core.activate(retriever.get(), __FILE__, __LINE__);
  return Common::SmartPtr<velmokyr::storage::IFileRetriever>(retriever.get());
}

// Empties the list under the lock and deactivates outside it. The retrievers' own closed_ flags
// stay as they were, and a second call finds nothing to do.
void Retrievers::closeAll(DORVI::ICore& core) {
  std::vector<Common::SmartPtr<Served<RetrieverServed>>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(open_);
  }
  for (auto& retriever : all) core.deactivate(retriever.get());
}

// The ticket and path are noted before the ticket is checked, so that a refused call still shows
// what it was given. Lists of ids go through `path` too, with `pathName` as the label for the
// note.
Store::Caller StorageServed::caller(const KYRTicket& ticket, const char* pathName,
                                    const std::vector<std::wstring>& path) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value(pathName, textsNote(path));
  return Store::callerOf(context_.state.issuedTicket(ticket));
}

// Each argument is noted before the store is asked, here and in the methods below, so that the
// note is complete even if the store throws. The answer is the bucket's name alone, without its
// parent path.
std::wstring StorageServed::CreateBucket(const KYRTicket& ticket, const std::vector<std::wstring>& parentPath,
                                         const wchar_t* bucketName, const std::vector<KYREntityAuthorization>& auth) {
  const Store::Caller who = caller(ticket, "parentPath", parentPath);
  arguments().text("bucketName", text(bucketName));
  arguments().value("auth", authNote(auth));
  store().createBucket(who, parentPath, text(bucketName), auth);
  return text(bucketName);
}

// The answer is a fixed 0, so a failure can reach the client only as an exception.
int32_t StorageServed::DeleteBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath) {
  store().deleteBucket(caller(ticket, "bucketPath", bucketPath), bucketPath);
  return 0;
}

int32_t StorageServed::UpdateBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath,
                                    const std::vector<KYREntityAuthorization>& auth) {
  const Store::Caller who = caller(ticket, "bucketPath", bucketPath);
  arguments().value("auth", authNote(auth));
  store().updateBucket(who, bucketPath, auth);
  return 0;
}

// Takes one parent path for both names, so a bucket is renamed in place and cannot be moved by
// this call.
int32_t StorageServed::RenameBucket(const KYRTicket& ticket, const std::vector<std::wstring>& parentPath,
                                    const wchar_t* oldBucketName, const wchar_t* newBucketName) {
  const Store::Caller who = caller(ticket, "parentPath", parentPath);
  arguments().text("oldBucketName", text(oldBucketName));
  arguments().text("newBucketName", text(newBucketName));
  store().renameBucket(who, parentPath, text(oldBucketName), text(newBucketName));
  return 0;
}

bool StorageServed::ExistsBucket(const KYRTicket& ticket, const std::vector<std::wstring>& bucketPath) {
  return store().bucketExists(caller(ticket, "bucketPath", bucketPath), bucketPath);
}

// The order matters: refusals that need no file data come first, then the announced size, then the
// bytes, and the store gets the version only once it is complete.
std::wstring StorageServed::PutObjectVersion(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                             const wchar_t* label, const wchar_t* fileName,
                                             const std::vector<KYREntityAuthorization>& auth,
                                             velmokyr::storage::IFileRetriever* retriever) {
  const Store::Caller who = caller(ticket, "path", path);
  CallNote& note = arguments();
  note.text("label", text(label));
  note.text("fileName", text(fileName));
  note.value("auth", authNote(auth));
  if (retriever == nullptr) throw DORVI::UserException(400, "no file retriever", false);
  // Nothing is pulled for an upload that would be refused.
  store().checkCanPut(who, path, text(label));
  const int64_t size = retriever->GetSize();
  // Must come before the pull, which reserves this much memory at once. Zero passes as an empty
  // file, exactly 256 MiB passes too, and one byte more or a negative size gives 413.
  if (size < 0 || size > kMaxUploadBytes) throw DORVI::UserException(413, "the file is too large", false);
  std::shared_ptr<const std::string> content = pullUpload(*retriever, size);
  // Noted only after the pull, so the note of an upload that failed midway has no size.
  note.value("size", size);
  return store().putVersion(who, path, text(label), text(fileName), auth, std::move(content));
}

// Has no path to note, so it notes and checks the ticket itself instead of going through caller().
Common::SmartPtr<velmokyr::storage::IFileRetriever> StorageServed::GetObjectVersion(const KYRTicket& ticket,
                                                                                    const wchar_t* id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("id", text(id));
  Store::Version version = store().version(Store::callerOf(context_.state.issuedTicket(ticket)), text(id));
  // A version without content gives an empty pointer instead of a retriever, as each retriever
  // reads its content without a null check.
  if (!version.content) return {};
  return context_.retrievers.open(context_, std::move(version));
}

// Passes on the store's own result, as DeleteObjectAllVersions does, where the update and rename
// calls answer 0.
int32_t StorageServed::DeleteObjectVersion(const KYRTicket& ticket, const std::vector<std::wstring>& id) {
  return store().deleteVersions(caller(ticket, "id", id), id);
}

int32_t StorageServed::DeleteObjectAllVersions(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                               const wchar_t* label) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().text("label", text(label));
  return store().deleteObject(who, path, text(label));
}

int32_t StorageServed::UpdateObject(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                    const wchar_t* label, const std::vector<KYREntityAuthorization>& auth) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().text("label", text(label));
  arguments().value("auth", authNote(auth));
  store().updateObject(who, path, text(label), auth);
  return 0;
}

int32_t StorageServed::RenameObject(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                    const wchar_t* oldLabel, const wchar_t* newLabel) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().text("oldLabel", text(oldLabel));
  arguments().text("newLabel", text(newLabel));
  store().renameObject(who, path, text(oldLabel), text(newLabel));
  return 0;
}

// There is no separate label here: the object is named by `path` alone, unlike in UpdateObject or
// ListVersions.
bool StorageServed::ExistsObject(const KYRTicket& ticket, const std::vector<std::wstring>& path) {
  return store().objectExists(caller(ticket, "path", path), path);
}

// maxKeys and offset reach the store as they came, here and in the two listings below; this layer
// sets no bounds on them.
std::vector<std::wstring> StorageServed::ListBuckets(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                                     const int32_t& maxKeys, const int32_t& offset) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().value("maxKeys", maxKeys);
  arguments().value("offset", offset);
  return store().listBuckets(who, path, maxKeys, offset);
}

std::vector<std::wstring> StorageServed::ListObjects(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                                     const int32_t& maxKeys, const int32_t& offset) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().value("maxKeys", maxKeys);
  arguments().value("offset", offset);
  return store().listObjects(who, path, maxKeys, offset);
}

std::vector<std::wstring> StorageServed::ListVersions(const KYRTicket& ticket, const std::vector<std::wstring>& path,
                                                      const wchar_t* label, const int32_t& maxKeys,
                                                      const int32_t& offset) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().text("label", text(label));
  arguments().value("maxKeys", maxKeys);
  arguments().value("offset", offset);
  return store().listVersions(who, path, text(label), maxKeys, offset);
}

// `label` is a list here and is noted as one. It goes to the store unchanged, even when empty.
std::vector<velmokyr::storage::KYRBucketInfo> StorageServed::GetBucketInfo(const KYRTicket& ticket,
                                                                           const std::vector<std::wstring>& path,
                                                                           const std::vector<std::wstring>& label) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().value("label", textsNote(label));
  return store().bucketInfo(who, path, label);
}

std::vector<velmokyr::storage::KYRObjectInfo> StorageServed::GetObjectInfo(const KYRTicket& ticket,
                                                                           const std::vector<std::wstring>& path,
                                                                           const std::vector<std::wstring>& label) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().value("label", textsNote(label));
  return store().objectInfo(who, path, label);
}

std::vector<velmokyr::storage::KYRObjectVersionInfo> StorageServed::GetVersionInfo(
    const KYRTicket& ticket, const std::vector<std::wstring>& id) {
  return store().versionInfo(caller(ticket, "id", id), id);
}

// The continuation token is only noted and passed on; its meaning is left to the store, as in
// RequestBucketInfos.
velmokyr::storage::LastObjectsVersionInfosResponse StorageServed::RequestLastObjectsVersionInfos(
    const KYRTicket& ticket, const std::vector<std::wstring>& path, const wchar_t* continuationToken) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().text("continuationToken", text(continuationToken));
  return store().objectPage(who, path, text(continuationToken));
}

velmokyr::storage::BucketInfosResponse StorageServed::RequestBucketInfos(const KYRTicket& ticket,
                                                                         const std::vector<std::wstring>& path,
                                                                         const wchar_t* continuationToken) {
  const Store::Caller who = caller(ticket, "path", path);
  arguments().text("continuationToken", text(continuationToken));
  return store().bucketPage(who, path, text(continuationToken));
}

}  // namespace kyrstandin
