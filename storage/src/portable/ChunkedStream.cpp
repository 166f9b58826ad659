/*
 * Spreads a long run of bytes over fixed-size records of a key-value database and finds them again
 * by computed keys. Open loads the header record or creates the element, and sets the chunk size
 * that later arithmetic divides by. Read and Write cut their range into pieces with eachChunk, and
 * readChunk or writeChunk moves each piece inside one record. Growth always comes before the write
 * that needs it: SetSize zeroes the old tail, adds chunks and then stores the header. An id_ of 0
 * marks a closed handle, which these operations refuse.
 */
#include "ChunkedStream.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace Storage {

namespace portable {

const uint8_t kRootKey[16] = {0xe3, 0x14, 0x92, 0xc2, 0xab, 0x85, 0x77, 0x1c,
                              0x4e, 0x3a, 0xb0, 0x07, 0x9e, 0x42, 0xb9, 0x5d};

// The byte order is fixed by shifts, so the stored form is the same on any host: 0x12345678
// becomes 78 56 34 12.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// Header and chunk keys share their last eight bytes; the first two fields tell them apart.
// Element 5 has 6 in the second field here, while its chunk 0 has 6 and 1 in the first two.
void HeaderKey(uint32_t identifier, uint8_t key[16]) {
  Put32(key, kHeaderTag);
  Put32(key + 4, identifier + 1);
  Put32(key + 8, kKeyTag1);
  Put32(key + 12, kKeyTag2);
}

void ChunkKey(uint32_t identifier, uint32_t index, uint8_t key[16]) {
  Put32(key, identifier + 1);
  Put32(key + 4, index + 1);
  Put32(key + 8, kKeyTag1);
  Put32(key + 12, kKeyTag2);
}

}  // namespace portable

using namespace portable;

// Takes the largest power of two not above the hint, at least 1024, less the 16 bytes of the key:
// 5000 gives 4096 - 16 = 4080, and 0 gives 1008, which is kMinChunkSize. Comparing with half the
// hint keeps the doubling from wrapping to 0 for hints of 2^31 and more.
uint32_t PortableChunkSize(uint32_t hint) {
  uint32_t p = 1;
  while (p <= hint / 2) p *= 2;
  return std::max<uint32_t>(p, 1024) - 16;
}

template <class T>
void ChunkedStream<T>::Attach(std::shared_ptr<FileDB<T>> database) {
  // On an open handle the call changes nothing, since its id and counts belong to the database it
  // was opened in.
  if (id_ == 0) db_ = std::move(database);
}

template <class T>
void ChunkedStream<T>::close() {
  id_ = 0;
  chunkCount_ = 0;
  length_ = 0;
  position_ = 0;
}

template <class T>
bool ChunkedStream<T>::storeHeader() {
  uint8_t key[16];
  HeaderKey(id_, key);
  uint8_t value[kHeaderSize] = {};
  Put32(value, kind_);
  Put32(value + 4, chunkSize_);
  Put32(value + 8, chunkCount_);
  if constexpr (sizeof(T) == 4) {
    Put32(value + 12, static_cast<uint32_t>(length_));
    Put32(value + 16, static_cast<uint32_t>(mtime_));
  } else {
    Put32(value + 12, reserved_);
    Put64(value + 16, length_);
    Put64(value + 24, mtime_);
  }
  KeyData<T> record(16, key, kHeaderSize, value);
  return db_->Store(record, true);
}

template <class T>
bool ChunkedStream<T>::storeZeroChunk(uint32_t index) {
  uint8_t key[16];
  ChunkKey(id_, index, key);
  scratch_.assign(chunkSize_, 0);
  KeyData<T> record(16, key, chunkSize_, scratch_.data());
  return db_->Store(record, true);
}

template <class T>
bool ChunkedStream<T>::Open(uint32_t identifier, uint32_t kind, AccessMode mode, uint32_t hint) {
  // Identifier 0 is the closed mark, and 0xFFFFFFFF would wrap to 0 when the keys add 1.
  if (id_ != 0 || kind == 0 || mode == 0 || !db_ || identifier == 0 || identifier == 0xFFFFFFFFu) return false;
  kind_ = kind;
  mode_ = mode;
  uint8_t key[16];
  HeaderKey(identifier, key);
  KeyData<T> header(16, key, 0, nullptr);
  const bool exists = db_->Fetch(header);
  // Set before success is known because storeHeader and storeZeroChunk build their keys from it;
  // hence each failure below must call close().
  id_ = identifier;
  copyOnWrite_ = db_->HasLog();
  position_ = 0;
  if (mode == AccessRead || exists) {
    if (!exists || header.ValueLength() < kHeaderSize) {
      close();
      return false;
    }
    const uint8_t* v = header.Value();
    const uint32_t storedKind = Get32(v);
    chunkSize_ = Get32(v + 4);
    chunkCount_ = Get32(v + 8);
    if constexpr (sizeof(T) == 4) {
      length_ = Get32(v + 12);
      mtime_ = Get32(v + 16);
    } else {
      reserved_ = Get32(v + 12);
      length_ = Get64(v + 16);
      mtime_ = Get64(v + 24);
    }
    // A chunk count that does not fit the length is damage: trusting it would make an open walk up to 2^32
    // records.
    const uint64_t needed = (static_cast<uint64_t>(length_) + chunkSize_ - 1) / std::max<uint32_t>(chunkSize_, 1);
    // The needed count is rounded up, so 1009 bytes in chunks of 1008 need 2. Length 0 needs none,
    // but a new element already holds one chunk, so that pair is accepted too.
    const bool countFits = chunkCount_ == needed || (length_ == 0 && chunkCount_ == 1);
    if (storedKind != kind || chunkSize_ < kMinChunkSize || !countFits) {
      close();
      return false;
    }
    // Read and read-write handles keep the content and end here. A write-only one drops the old
    // chunks first, as the new chunk size comes from the hint and may differ.
    if (mode != AccessWrite) return true;
    for (uint32_t i = 0; i < chunkCount_; ++i) {
      uint8_t chunk[16];
      ChunkKey(id_, i, chunk);
      KeyData<T> record(16, chunk, 0, nullptr);
      if (!db_->Delete(record)) {
        close();
        return false;
      }
    }
  } else {
    chunkSize_ = 0;
    chunkCount_ = 0;
    length_ = 0;
    mtime_ = 0;
    reserved_ = 0;
    // This first header has chunk size 0, which the check above would reject; the real one follows
    // only once chunk 0 is stored.
    if (!storeHeader()) {
      close();
      return false;
    }
  }
  chunkSize_ = PortableChunkSize(hint);
  chunkCount_ = 1;
  length_ = 0;
  mtime_ = static_cast<uint64_t>(std::time(nullptr));
  // Cut to the width of the header field, so the handle reports the same time a later Open will
  // read.
  if constexpr (sizeof(T) == 4) mtime_ &= 0xFFFFFFFFu;
  // A failure takes both records out again, so that no half-made element is left under this
  // identifier.
  if (!storeZeroChunk(0) || !storeHeader()) {
    uint8_t chunk[16];
    ChunkKey(id_, 0, chunk);
    KeyData<T> chunkRecord(16, chunk, 0, nullptr);
    db_->Delete(chunkRecord);
    KeyData<T> headerRecord(16, key, 0, nullptr);
    db_->Delete(headerRecord);
    close();
    return false;
  }
  return true;
}

template <class T>
bool ChunkedStream<T>::readChunk(uint32_t index, uint32_t offset, uint32_t count, void* buffer) {
  uint8_t key[16];
  ChunkKey(id_, index, key);
  KeyAddress<T> address(16, key, 0);
  FileDB<T>* holder = nullptr;
  T at = 0;
  uint32_t valueLength = 0;
  // The lookup yields the place of the value rather than its bytes, so a small read need not load
  // the whole chunk. The holder is the database file in which that place lies.
  if (!db_->Fetch(address) || !address.GetAddress(holder, at, valueLength)) return false;
  if (static_cast<uint64_t>(offset) + count > valueLength) return false;
  return holder->ReadBytes(static_cast<T>(at + offset), count, buffer, false);
}

template <class T>
bool ChunkedStream<T>::writeChunk(uint32_t index, uint32_t offset, uint32_t count, const void* bytes) {
  uint8_t key[16];
  ChunkKey(id_, index, key);
  KeyAddress<T> address(16, key, 0);
  FileDB<T>* holder = nullptr;
  T at = 0;
  uint32_t valueLength = 0;
  if (!db_->Fetch(address) || !address.GetAddress(holder, at, valueLength)) return false;
  if (copyOnWrite_ && holder == db_.get()) {
    // The chunk still lies in the main file: a copy in the log takes the write, so a rollback keeps the old bytes.
    scratch_.resize(valueLength);
    if (!holder->ReadBytes(at, valueLength, scratch_.data(), false)) return false;
    KeyData<T> copy(16, key, valueLength, scratch_.data());
    if (!db_->Store(copy, true)) return false;
    // The place must be looked up again: holder and at still point into the main file, and writing
    // through them would change the bytes the copy is meant to protect.
    KeyAddress<T> moved(16, key, 0);
    if (!db_->Fetch(moved) || !moved.GetAddress(holder, at, valueLength)) return false;
  }
  if (static_cast<uint64_t>(offset) + count > valueLength) return false;
  return holder->WriteBytes(static_cast<T>(at + offset), count, bytes);
}

// Walks `count` bytes from the position chunk by chunk, moving the position past each piece `step` took;
// the bytes taken.
template <class T>
template <class Step>
uint32_t ChunkedStream<T>::eachChunk(uint32_t count, Step step) {
  uint32_t done = 0;
  while (done < count) {
    // With chunks of 1008, 20 bytes from position 1000 become 8 bytes at offset 1000 of chunk 0
    // and 12 at the start of chunk 1. A failed step ends the walk with the position behind the
    // last good piece.
    const uint32_t index = static_cast<uint32_t>(position_ / chunkSize_);
    const uint32_t offset = static_cast<uint32_t>(position_ % chunkSize_);
    const uint32_t piece = std::min(count - done, chunkSize_ - offset);
    if (!step(index, offset, piece, done)) break;
    done += piece;
    position_ += piece;
  }
  return done;
}

template <class T>
uint32_t ChunkedStream<T>::Read(void* buffer, uint32_t count) {
  if (id_ == 0 || mode_ == AccessWrite || position_ >= length_) return 0;
  const uint32_t amount = static_cast<uint32_t>(std::min<uint64_t>(count, length_ - position_));
  auto* out = static_cast<uint8_t*>(buffer);
  return eachChunk(amount, [&](uint32_t index, uint32_t offset, uint32_t piece, uint32_t done) {
    return readChunk(index, offset, piece, out + done);
  });
}

template <class T>
uint32_t ChunkedStream<T>::Write(const void* buffer, uint32_t count) {
  if (id_ == 0 || mode_ == AccessRead || count == 0) return 0;
  // Compared by subtraction because position_ + count could wrap in the width of T.
  if (count > std::numeric_limits<T>::max() - position_) return 0;
  const T end = position_ + count;
  // Growing first makes sure that each chunk the walk reaches has a record, as writeChunk cannot
  // create one.
  if (end > length_ && !SetSize(end)) return 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  return eachChunk(count, [&](uint32_t index, uint32_t offset, uint32_t piece, uint32_t done) {
    return writeChunk(index, offset, piece, in + done);
  });
}

template <class T>
bool ChunkedStream<T>::Seek(T target, bool absolute) {
  if (id_ == 0) return false;
  // In the 32-bit variant 0xFFFFFFF6 acts as -10: from position 100 it leads to 90. The checks
  // below then see the absolute target.
  if (!absolute) target = static_cast<T>(target + position_);
  if (target < position_ && mode_ == AccessWrite) return false;
  if (target > length_ && !SetSize(target)) return false;
  position_ = target;
  return true;
}

template <class T>
bool ChunkedStream<T>::zeroRange(T from, T to) {
  // A buffer of its own, because writeChunk may overwrite scratch_ while it copies a chunk into
  // the log.
  std::vector<uint8_t> zeros;
  while (from < to) {
    const uint32_t index = static_cast<uint32_t>(from / chunkSize_);
    const uint32_t offset = static_cast<uint32_t>(from % chunkSize_);
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(to - from, chunkSize_ - offset));
    zeros.assign(piece, 0);
    if (!writeChunk(index, offset, piece, zeros.data())) return false;
    from += piece;
  }
  return true;
}

template <class T>
bool ChunkedStream<T>::SetSize(T length) {
  if (id_ == 0 || mode_ == AccessRead) return false;
  const uint64_t count = (static_cast<uint64_t>(length) + chunkSize_ - 1) / chunkSize_;
  if (count > 0xFFFFFFFFull) return false;
  if (length > length_) {
    // Bytes left past the length by an earlier shrink must not come back.
    const uint64_t held = static_cast<uint64_t>(chunkCount_) * chunkSize_;
    // Only the part inside existing chunks needs clearing, as added chunks start zeroed. Growing
    // from 100 to 3000 bytes with one chunk of 1008 clears 100 to 1007, then adds chunks 1 and 2.
    const T end = static_cast<T>(std::min<uint64_t>(length, held));
    if (end > length_ && !zeroRange(length_, end)) return false;
  }
  if (!resizeChunks(static_cast<uint32_t>(count))) return false;
  if (position_ > length) position_ = length;
  length_ = length;
  return storeHeader();
}

template <class T>
bool ChunkedStream<T>::resizeChunks(uint32_t count) {
  if (count < chunkCount_) {
    while (chunkCount_ > count) {
      uint8_t key[16];
      // Removal goes from the last chunk down, so the remaining indexes still run from 0 without a
      // gap.
      ChunkKey(id_, chunkCount_ - 1, key);
      KeyData<T> record(16, key, 0, nullptr);
      db_->Delete(record);
      --chunkCount_;
    }
    return true;
  }
  while (chunkCount_ < count) {
    if (!storeZeroChunk(chunkCount_)) {
      storeHeader();
      return false;
    }
    ++chunkCount_;
  }
  return true;
}

template <class T>
bool ChunkedStream<T>::DestroyRecords() {
  if (id_ == 0) return false;
  uint8_t key[16];
  HeaderKey(id_, key);
  KeyData<T> header(16, key, 0, nullptr);
  bool ok = db_->Delete(header);
  for (uint32_t i = 0; i < chunkCount_; ++i) {
    ChunkKey(id_, i, key);
    KeyData<T> record(16, key, 0, nullptr);
    // Delete stands before ok so that it runs even after an earlier failure.
    ok = db_->Delete(record) && ok;
  }
  close();
  return ok;
}

// The member bodies are in this source file and the header declares these two instances extern, so
// another offset type would need its own line here.
template class ChunkedStream<uint32_t>;
template class ChunkedStream<uint64_t>;

}  // namespace Storage
