#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/filedb/FileDB.h"

namespace Storage {

enum AccessMode : uint32_t { AccessRead = 1, AccessWrite = 2, AccessReadWrite = 3 };

enum ElementKind : uint32_t { KindStorage = 1, KindStream = 2 };

// Element 1 is the top storage of every portable file.
constexpr uint32_t kTopElement = 1;
constexpr uint32_t kMinChunkSize = 1008;

// The chunk size of an element created under the file's hint: a chunk record's key and value fill a power of
// two of at least 1024 bytes.
uint32_t PortableChunkSize(uint32_t hint);

// One element's records: a header record and chunk records of a fixed size holding the element's bytes.
// T is the offset type of the database (uint32_t: 32-bit variant, uint64_t: 64-bit variant); lengths and
// positions have that width.
//
// Ownership: shares the database with the file's other handles; once the file is closed every operation fails.
// Every change is written when it is made (chunk bytes at once, the header on creation and on every change of
// length), so ending a handle writes nothing. Chunks added by growth hold zero bytes, and bytes cut off by a
// shrink read as zero when the element grows again. A length that would pass the width of T is refused.
// In a database with a transaction log, a chunk of the main file is copied into the log before it is first
// written, so the main file keeps its bytes until commit.
// Threads: one at a time, like the database.
template <class T>
class ChunkedStream {
public:
  explicit ChunkedStream(std::shared_ptr<FileDB<T>> database = nullptr) : db_(std::move(database)) {}

  // Only while closed.
  void Attach(std::shared_ptr<FileDB<T>> database);
  // Opens the element, or creates it (writable modes). AccessWrite drops an existing element's content. On
  // failure the handle stays closed.
  bool Open(uint32_t identifier, uint32_t kind, AccessMode mode, uint32_t hint);
  // Bytes transferred at the position, which moves on; 0 when closed or in the wrong mode.
  uint32_t Read(void* buffer, uint32_t count);
  uint32_t Write(const void* buffer, uint32_t count);
  // A relative target is added to the position with wrap-around in the width of T. A write-only handle never
  // moves backwards; a target beyond the length grows the element (never in AccessRead mode).
  bool Seek(T target, bool absolute);
  bool SetSize(T length);
  // Deletes every record of the element and closes the handle; true only when every deletion succeeded.
  bool DestroyRecords();

  bool IsOpen() const { return id_ != 0; }
  uint32_t Identifier() const { return id_; }
  AccessMode Mode() const { return mode_; }
  T Position() const { return position_; }
  T Length() const { return length_; }
  uint64_t ModificationTime() const { return mtime_; }
  uint32_t ChunkSize() const { return chunkSize_; }
  uint32_t ChunkCount() const { return chunkCount_; }
  FileDB<T>* Database() const { return db_.get(); }

  static constexpr uint32_t kHeaderSize = sizeof(T) == 4 ? 20 : 32;

private:
  bool resizeChunks(uint32_t count);
  bool storeHeader();
  bool storeZeroChunk(uint32_t index);
  // Transfers within one chunk; false on any failure.
  template <class Step>
  uint32_t eachChunk(uint32_t count, Step step);
  bool readChunk(uint32_t index, uint32_t offset, uint32_t count, void* buffer);
  bool writeChunk(uint32_t index, uint32_t offset, uint32_t count, const void* bytes);
  bool zeroRange(T from, T to);
  void close();

  std::shared_ptr<FileDB<T>> db_;
  uint32_t id_ = 0;
  uint32_t kind_ = 0;
  AccessMode mode_ = AccessRead;
  uint32_t chunkSize_ = 0;
  uint32_t chunkCount_ = 0;
  uint32_t reserved_ = 0;
  T length_ = 0;
  uint64_t mtime_ = 0;
  T position_ = 0;
  bool copyOnWrite_ = false;
  std::vector<uint8_t> scratch_;
};

extern template class ChunkedStream<uint32_t>;
extern template class ChunkedStream<uint64_t>;

// Record keys and little-endian fields of the layout.
namespace portable {
extern const uint8_t kRootKey[16];
constexpr uint32_t kHeaderTag = 0xADDEADDEu;
constexpr uint32_t kKeyTag1 = 0xA19C32E7u;
constexpr uint32_t kKeyTag2 = 0xB2AD43F8u;
void Put32(uint8_t* at, uint32_t value);
void Put64(uint8_t* at, uint64_t value);
uint32_t Get32(const uint8_t* at);
uint64_t Get64(const uint8_t* at);
void HeaderKey(uint32_t identifier, uint8_t key[16]);
void ChunkKey(uint32_t identifier, uint32_t index, uint8_t key[16]);
}  // namespace portable

}  // namespace Storage
