/*
 * Keeps one hash bucket page in memory, converts it to and from its stored bytes, and manages the
 * few free extents it carries. load takes the bytes from the mapped view or the file and has
 * decode check them; index must then rebuild the hash words and filter before lookups, while
 * makeFresh builds them at once. AllocateLocal and FreeLocal work on the bucket's own extents and
 * move the database's free and used counts along; release hands extents and page to the file
 * manager.
 */
#include "Bucket.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/MappedFileRange.h"
#include "storage/filedb/FileDB.h"

namespace Storage {

template <class T>
Bucket<T>::Bucket(FileDB<T>& db, T offset, uint32_t depth) : pageOffset(offset), db_(db) {
  makeFresh(offset, depth);
}

template <class T>
void Bucket<T>::makeFresh(T offset, uint32_t depth) {
  local.clear();
  localDepth = depth;
  usedSlots = 0;
  pageOffset = offset;
  dirty = true;
  released = false;
  iterPos = -1;
  slots.resize(slotCount<T>(db_.blockSize_));
  hashes_.resize(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i] = Slot<T>();
    slots[i].hash = static_cast<uint32_t>(i) * 0xDBBC3DDBu | kEmptySlot;
    hashes_[i] = slots[i].hash;
  }
  clearFilter();
  indexed_ = true;
}

template <class T>
void Bucket<T>::index() {
  if (indexed_) return;
  hashes_.resize(slots.size());
  clearFilter();
  for (size_t i = 0; i < slots.size(); ++i) {
    hashes_[i] = slots[i].hash;
    if (!slots[i].empty()) note(slots[i].hash);
  }
  indexed_ = true;
}

// The word count is a power of two so that filterMask_ can stand in for a modulo: 100 slots want
// 800 bits, words doubles from 1 to 16 (1024 bits), and the mask is 15.
template <class T>
void Bucket<T>::clearFilter() {
  // Eight bits or more per slot keep needless rounds rare (about one lookup in eight of a full bucket).
  size_t words = 1;
  while (words * 64 < slots.size() * 8) words *= 2;
  filter_.assign(words, 0);
  filterMask_ = static_cast<uint32_t>(words - 1);
}

template <class T>
Bucket<T>::Bucket(FileDB<T>& db, T offset) : pageOffset(offset), db_(db) {}

template <class T>
bool Bucket<T>::load(uint32_t directoryDepth, std::vector<uint8_t>& bytes) {
  using L = Layout<T>;
  const size_t size = L::kBucketHeaderSize + static_cast<size_t>(slotCount<T>(db_.blockSize_)) * L::kSlotSize;
  bool sound = false;
  // A walk's view holds the page: it is decoded there, with no copy of its own, unless the file was cut short
  // under the view meanwhile (what was decoded may then be zeros, and the page is read from the file).
  const Platform::MappedFileRange* view = db_.bucketView_;
  // Testing pageOffset against the end first keeps the subtraction from wrapping.
  if (view != nullptr && pageOffset >= view->begin() && pageOffset <= view->end() &&
      size <= view->end() - pageOffset) {
    sound = decode(view->at(pageOffset), directoryDepth);
    // Asked only after decoding, because the loss can happen while the page is being decoded; the
    // file's bytes then decide the result.
    if (view->lost()) view = nullptr;
  } else {
    view = nullptr;
  }
  if (view == nullptr) {
    bytes.resize(size);
    if (!db_.rawRead(pageOffset, bytes.data(), bytes.size(), 0, false)) {
      db_.setError(kDbReadError);
      return false;
    }
    sound = decode(bytes.data(), directoryDepth);
  }
  if (!sound) {
    db_.setError(kDbCacheError);
    return false;
  }
  dirty = false;
  iterPos = -1;
  return true;
}

template <class T>
bool Bucket<T>::decode(const uint8_t* page, uint32_t directoryDepth) {
  using L = Layout<T>;
  const uint32_t count = slotCount<T>(db_.blockSize_);
  const Codec codec{db_.otherByteOrder_};
  const uint32_t localCount = codec.get32(page);
  localDepth = codec.get32(page + L::kLocalDepth);
  usedSlots = codec.get32(page + L::kUsedSlots);
  // localCount is bounded before the loop below uses it, so a damaged count cannot send the loop
  // past the extent entries.
  bool sound = localCount <= kMaxLocalExtents && localDepth <= directoryDepth && usedSlots <= count;
  local.clear();
  for (uint32_t i = 0; sound && i < localCount; ++i) {
    const uint8_t* p = page + L::kLocalExtents + i * L::kLocalExtentSize;
    const Extent<T> e{codec.get32(p), codec.getOffset<T>(p + L::kLocalOffset)};
    // Extents must not fall in length: 64, 128, 128 passes, while 128 then 64 marks the page as
    // damaged.
    sound = e.length != 0 && db_.validExtent(e.offset, e.length) && (local.empty() || local.back().length <= e.length);
    local.push_back(e);
  }
  // Every slot is decoded below, so the table is sized, not cleared; a damaged page leaves it half-decoded,
  // but then the bucket is not used.
  slots.resize(count);
  // The hash words and filter may still describe the page this object held before.
  indexed_ = false;
  uint32_t used = 0;
  for (uint32_t i = 0; sound && i < count; ++i) {
    const uint8_t* p = page + L::kBucketHeaderSize + static_cast<size_t>(i) * L::kSlotSize;
    Slot<T>& s = slots[i];
    s.hash = codec.get32(p);
    std::copy(p + 4, p + 8, s.prefix);  // key bytes: never reordered
    s.offset = codec.getOffset<T>(p + L::kSlotOffset);
    s.keyLength = codec.get32(p + L::kSlotKeyLength);
    s.valueLength = codec.get32(p + L::kSlotValueLength);
    if (s.empty()) continue;
    ++used;
    // Summed in 64 bits so that the lengths cannot wrap: 0x7FFFFFFF + 0xFFFFFFFF gives 0x17FFFFFFE
    // and is refused, where a 32-bit sum would give 0x7FFFFFFE and pass the limit.
    const uint64_t total = static_cast<uint64_t>(s.keyLength) + s.valueLength;
    sound = s.keyLength != 0 && s.keyLength <= 0x7FFFFFFFu && total <= 0xFFFFFFFFull &&
            db_.validExtent(s.offset, total);
  }
  return sound && used == usedSlots;
}

template <class T>
size_t Bucket<T>::findHash(uint32_t hash, size_t from, size_t to) const {
  const uint32_t* h = hashes_.data();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(hash));
  for (; i + 4 <= to; i += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, want)));
    // Each set mask bit is one matching lane, and the lowest is the earliest slot: with lanes 1
    // and 3 equal the mask is binary 1010, the count of trailing zeros is 1, and the result is i +
    // 1.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < to; ++i) {
    if (h[i] == hash) return i;
  }
  return to;
}

template <class T>
bool Bucket<T>::write(std::vector<uint8_t>& bytes) {
  using L = Layout<T>;
  bytes.assign(L::kBucketHeaderSize + slots.size() * L::kSlotSize, 0);
  Codec::put32(&bytes[0], static_cast<uint32_t>(local.size()));
  for (size_t i = 0; i < local.size(); ++i) {
    uint8_t* p = &bytes[L::kLocalExtents + i * L::kLocalExtentSize];
    Codec::put32(p, local[i].length);
    Codec::putOffset<T>(p + L::kLocalOffset, local[i].offset);
  }
  Codec::put32(&bytes[L::kLocalDepth], localDepth);
  Codec::put32(&bytes[L::kUsedSlots], usedSlots);
  for (size_t i = 0; i < slots.size(); ++i) {
    uint8_t* p = &bytes[L::kBucketHeaderSize + i * L::kSlotSize];
    const Slot<T>& s = slots[i];
    Codec::put32(p, s.hash);
    std::copy(s.prefix, s.prefix + 4, p + 4);
    Codec::putOffset<T>(p + L::kSlotOffset, s.offset);
    Codec::put32(p + L::kSlotKeyLength, s.keyLength);
    Codec::put32(p + L::kSlotValueLength, s.valueLength);
  }
  if (!db_.rawWrite(pageOffset, bytes.data(), bytes.size())) return false;
  // Cleared only after the write succeeds, so a failed one leaves the bucket still marked as
  // changed.
  dirty = false;
  return true;
}

template <class T>
T Bucket<T>::AllocateLocal(uint32_t size) {
  const bool rootDirty = db_.fileManager_->rootDirty();
  // 0 means nothing was taken. While the root is dirty, a list of three extents can still serve a
  // request, but a list of two or fewer is held back.
  if (local.empty() || (rootDirty && local.size() <= 2)) return 0;
  BlockList<T> list;
  list.entries.swap(local);
  const int i = list.bestFit(size, &db_.fileManager_->pending());
  T at = 0;
  if (i >= 0) {
    at = list.take(i, size);
    db_.fileManager_->noteAllocated(at);
    db_.free_ -= size;
    db_.used_ += size;
    dirty = true;
  }
  // Needed even when nothing fitted, as the entries were moved out into list above.
  local.swap(list.entries);
  return at;
}

template <class T>
bool Bucket<T>::FreeLocal(uint32_t length, T offset) {
  const bool rootDirty = db_.fileManager_->rootDirty();
  // A refusal changes nothing, so the extent is still the caller's to place. While the root is
  // dirty a fourth extent is accepted but not a fifth.
  if (local.size() >= kMaxLocalExtents || (rootDirty && local.size() >= 4)) return false;
  BlockList<T> list;
  list.entries.swap(local);
  list.insertSorted(Extent<T>{length, offset});
  local.swap(list.entries);
  db_.used_ -= length;
  db_.free_ += length;
  dirty = true;
  return true;
}

template <class T>
void Bucket<T>::release() {
  // Until the directory that names this page is written, the written page still offers its extents.
  for (const Extent<T>& e : local) {
    db_.fileManager_->noteReleased(e.offset);
    db_.fileManager_->Free(e.length, e.offset);
  }
  // These extents now belong to the file manager; keeping them here would let AllocateLocal give
  // out the same space a second time.
  local.clear();
  db_.fileManager_->noteReleased(pageOffset);
  db_.fileManager_->Free(db_.blockSize_, pageOffset);
}

template class Bucket<uint32_t>;
template class Bucket<uint64_t>;

}  // namespace Storage

