#include "HashDirectory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "PageCache.h"
#include "platform/MappedFileRange.h"
#include "storage/filedb/FileDB.h"

namespace Storage {

template <class T>
HashDirectory<T>::HashDirectory(FileDB<T>& db) : db_(db) {
  // As many pages as the block size, and at least as many as fill kBucketCacheBytes: with small pages a file
  // has that many more buckets, and a cache of only B of them would load a bucket for nearly every record.
  placeLimit_ = std::max<size_t>(db.blockSize_, kBucketCacheBytes / std::max<uint32_t>(db.blockSize_, 1));
  // The places grow with the buckets the file has: a small file opened often does not pay for the bound.
  places_.resize(std::min(placeLimit_, kFirstPlaces));
}

template <class T>
HashDirectory<T>::~HashDirectory() = default;

template <class T>
bool HashDirectory<T>::create() {
  const uint32_t b = db_.blockSize_;
  table_.size = b;
  const uint32_t count = b / Layout<T>::kOffsetSize;
  table_.depth = static_cast<uint32_t>(__builtin_ctz(count));
  uint32_t size = b;
  table_.offset = db_.fileManager_->Allocate(size, false);
  size = b;
  const T page = table_.offset == 0 ? 0 : db_.fileManager_->Allocate(size, false);
  if (page == 0) {
    db_.setError(kDbAllocError);
    return false;
  }
  table_.entries.assign(count, page);
  table_.dirty = true;
  auto bucket = std::make_unique<Bucket<T>>(db_, page, 0);
  Extent<T> e;
  while (bucket->local.size() < 3 && db_.fileManager_->TakeLargest(e)) bucket->insertLocal(e);
  current_ = bucket.get();
  currentPlace_ = victim_;
  where_[page] = victim_;
  placesUsed_ = std::max(placesUsed_, victim_ + 1);
  places_[victim_] = std::move(bucket);
  db_.dirOffset_ = table_.offset;
  db_.dirSize_ = table_.size;
  db_.dirDepth_ = table_.depth;
  return true;
}

template <class T>
bool HashDirectory<T>::load() {
  const uint32_t depth = db_.dirDepth_;
  if (depth > kMaxDirectoryDepth ||
      static_cast<uint64_t>(db_.dirSize_) != (uint64_t{1} << depth) * Layout<T>::kOffsetSize ||
      !db_.validExtent(db_.dirOffset_, db_.dirSize_)) {
    db_.setError(kDbNoSuchFile);
    return false;
  }
  std::vector<uint8_t> bytes(db_.dirSize_);
  if (!db_.rawRead(db_.dirOffset_, bytes.data(), bytes.size())) {
    db_.setError(kDbReadError);
    return false;
  }
  const Codec codec{db_.otherByteOrder_};
  table_.size = db_.dirSize_;
  table_.depth = depth;
  table_.offset = db_.dirOffset_;
  table_.entries.resize(size_t{1} << depth);
  for (size_t i = 0; i < table_.entries.size(); ++i) {
    table_.entries[i] = codec.getOffset<T>(&bytes[i * Layout<T>::kOffsetSize]);
    if (!db_.validExtent(table_.entries[i], db_.blockSize_)) {
      db_.setError(kDbNoSuchFile);
      return false;
    }
  }
  table_.dirty = false;
  return true;
}

template <class T>
bool HashDirectory<T>::evict(size_t place) {
  // A changed page written alone would name records whose space the written free lists still offer: the
  // file is written whole, as at a flush, before a changed bucket leaves the cache (nothing at all once a
  // failed change left the structures inconsistent).
  if (places_[place] && places_[place]->dirty && db_.damaged_) places_[place]->dirty = false;
  if (places_[place] && places_[place]->dirty && !db_.writeStructuresWhole(false)) {
    db_.damaged_ = true;
    db_.setError(kDbWriteError);
    return false;
  }
  std::unique_ptr<Bucket<T>> gone = std::move(places_[place]);
  if (!gone) return true;
  where_.erase(gone->pageOffset);
  if (current_ == gone.get()) current_ = nullptr;
  if (gone->dirty && !gone->write(page_)) {
    db_.damaged_ = true;
    db_.setError(kDbWriteError);
    return false;
  }
  spare_ = std::move(gone);
  return true;
}

template <class T>
Bucket<T>* HashDirectory<T>::bucketFor(size_t index) {
  const T offset = table_.entries[index];
  if (current_ != nullptr && current_->pageOffset == offset) return current_;
  if (hints_.size() != table_.entries.size()) hints_.assign(table_.entries.size(), 0);
  const size_t hint = hints_[index];
  if (hint != 0 && hint <= places_.size() && places_[hint - 1] && places_[hint - 1]->pageOffset == offset) {
    currentPlace_ = hint - 1;
    current_ = places_[hint - 1].get();
    return current_;
  }
  auto hit = where_.find(offset);
  if (hit != where_.end()) {
    currentPlace_ = hit->second;
    current_ = places_[hit->second].get();
    hints_[index] = static_cast<uint32_t>(hit->second + 1);
    return current_;
  }
  if (places_[victim_]) {
    if (victim_ + 1 == places_.size() && places_.size() < placeLimit_) {
      places_.resize(std::min(placeLimit_, places_.size() * 2));
    }
    victim_ = (victim_ + 1) % places_.size();
    // A changed bucket leaving the cache costs a write of every structure: an unchanged one a few places on
    // goes instead while there is one.
    for (size_t look = 0; look < kCleanLookAhead && places_[victim_] && places_[victim_]->dirty; ++look) {
      const size_t next = (victim_ + 1) % places_.size();
      if (!places_[next] || !places_[next]->dirty) {
        victim_ = next;
        break;
      }
      victim_ = next;
    }
    if (!evict(victim_)) return nullptr;
  }
  std::unique_ptr<Bucket<T>> bucket = std::move(spare_);
  if (bucket) {
    bucket->reuse(offset);
  } else {
    bucket = std::make_unique<Bucket<T>>(db_, offset);
  }
  if (!bucket->load(table_.depth, page_)) return nullptr;
  // Every entry of the bucket's run must name it, or a split would rewrite entries of other buckets.
  const size_t run = size_t{1} << (table_.depth - bucket->localDepth);
  const size_t start = index & ~(run - 1);
  for (size_t i = start; i < start + run; ++i) {
    if (table_.entries[i] != offset) {
      db_.setError(kDbCacheError);
      return nullptr;
    }
  }
  current_ = bucket.get();
  currentPlace_ = victim_;
  where_[offset] = victim_;
  hints_[index] = static_cast<uint32_t>(victim_ + 1);
  placesUsed_ = std::max(placesUsed_, victim_ + 1);
  places_[victim_] = std::move(bucket);
  return current_;
}

template <class T>
Bucket<T>* HashDirectory<T>::makeCurrent(uint32_t hash) {
  return bucketFor(table_.depth == 0 ? 0 : hash >> (31 - table_.depth));
}

template <class T>
bool HashDirectory<T>::readRecord(const Slot<T>& slot, bool withValue, size_t ahead) {
  const size_t n = slot.keyLength + (withValue ? static_cast<size_t>(slot.valueLength) : 0);
  if (scratch_.size() < n) scratch_.resize(n);
  if (db_.rawRead(slot.offset, scratch_.data(), n, ahead)) return true;
  db_.setError(kDbReadError);
  return false;
}

template <class T>
int HashDirectory<T>::search(Bucket<T>& bucket, const BasicKey<T>& key, bool withValue, bool stored) {
  const size_t count = bucket.slots.size();
  if (count == 0) return -1;
  const uint32_t length = static_cast<uint32_t>(key.KeyLength());
  const uint8_t* bytes = key.Data();
  uint8_t prefix[4] = {0, 0, 0, 0};
  std::memcpy(prefix, bytes, std::min<uint32_t>(length, 4));
  const uint32_t hash = key.Hash();
  const size_t home = hash % count;
  bucket.index();
  bucket.prefetch(hash, home);
  auto matches = [&](size_t at) -> int {
    const Slot<T>& s = bucket.slots[at];
    if (s.keyLength != length || std::memcmp(s.prefix, prefix, 4) != 0) return -1;
    if (!readRecord(s, withValue)) return -2;
    return std::memcmp(scratch_.data(), bytes, length) == 0 ? static_cast<int>(at) : -1;
  };
  // A key stored lies a few slots from its home mostly.
  if (!stored && !bucket.mayHold(hash)) return -1;
  const size_t near = std::min(count, home + (stored ? kNearSlots : 0));
  for (size_t at = home; (at = bucket.findHash(hash, at, near)) < near; ++at) {
    const int found = matches(at);
    if (found != -1) return found;
  }
  if (!bucket.mayHold(hash)) return -1;
  // The rest of one full round: to the end, then from the first slot back to the home slot.
  for (size_t at = near, end = count, round = 0; round < 2; ++round, at = 0, end = home) {
    for (; (at = bucket.findHash(hash, at, end)) < end; ++at) {
      const int found = matches(at);
      if (found != -1) return found;
    }
  }
  return -1;
}

template <class T>
void HashDirectory<T>::deliver(BasicKey<T>& key, const Slot<T>& slot, const uint8_t* bytes) {
  const bool data = key.Kind() == BasicKey<T>::kKeyData;
  const size_t n = slot.keyLength + (data ? static_cast<size_t>(slot.valueLength) : 0);
  uint8_t* buffer = key.Reserve(static_cast<uint32_t>(n));
  std::memcpy(buffer, bytes, n);
  if (key.HashVariant() == db_.hashVariant_) {
    key.setKeyOfHash(static_cast<int32_t>(slot.keyLength), buffer, slot.hash);
  } else {
    key.SetKey(static_cast<int32_t>(slot.keyLength), buffer);
  }
  if (data) {
    static_cast<KeyData<T>&>(key).SetValue(slot.valueLength, buffer + slot.keyLength);
  } else if (key.Kind() == BasicKey<T>::kKeyAddress) {
    static_cast<KeyAddress<T>&>(key).SetAddress(&db_, static_cast<T>(slot.offset + slot.keyLength), slot.valueLength);
  }
}

template <class T>
bool HashDirectory<T>::fetch(BasicKey<T>& key) {
  Bucket<T>* bucket = makeCurrent(key.Hash());
  if (bucket == nullptr) return false;
  // A fetch into a KeyData reads each candidate whole, so a hit costs one read.
  const int at = search(*bucket, key, key.Kind() == BasicKey<T>::kKeyData, true);
  if (at < 0) {
    if (at == -1) db_.setError(kDbKeyNotFound);
    return false;
  }
  deliver(key, bucket->slots[static_cast<size_t>(at)], scratch_.data());
  bucket->iterPos = at;
  return true;
}

template <class T>
void HashDirectory<T>::fillSlot(Bucket<T>& bucket, size_t index, const BasicKey<T>& key, T at) {
  Slot<T> slot;
  slot.hash = key.Hash();
  const uint32_t length = static_cast<uint32_t>(key.KeyLength());
  std::memset(slot.prefix, 0, 4);
  std::memcpy(slot.prefix, key.Data(), std::min<uint32_t>(length, 4));
  slot.keyLength = length;
  slot.valueLength = key.ValueLength();
  slot.offset = at;
  bucket.setSlot(index, slot);
}

template <class T>
bool HashDirectory<T>::writeRecord(T at, const BasicKey<T>& key) {
  const uint32_t length = static_cast<uint32_t>(key.KeyLength());
  if (key.Kind() != BasicKey<T>::kKeyData || key.ValueLength() == 0) {
    return db_.WriteBytes(at, length, key.Data());
  }
  const uint8_t* value = static_cast<const KeyData<T>&>(key).Value();
  const size_t total = static_cast<size_t>(length) + key.ValueLength();
  if (scratch_.size() < total) scratch_.resize(total);
  std::memcpy(scratch_.data(), key.Data(), length);
  std::memcpy(scratch_.data() + length, value, key.ValueLength());
  return db_.WriteBytes(at, static_cast<uint32_t>(total), scratch_.data());
}

template <class T>
bool HashDirectory<T>::store(BasicKey<T>& key) {
  const uint32_t length = static_cast<uint32_t>(key.KeyLength());
  const uint64_t total64 = static_cast<uint64_t>(length) + key.ValueLength();
  if (total64 > 0xFFFFFFFFull) {
    db_.setError(kDbInvalidKey);
    return false;
  }
  const uint32_t total = static_cast<uint32_t>(total64);
  dropWindow(true);
  Bucket<T>* bucket = makeCurrent(key.Hash());
  if (bucket == nullptr) return false;
  const int found = search(*bucket, key, false, false);
  if (found == -2) return false;
  if (found >= 0) {
    const Slot<T>& slot = bucket->slots[static_cast<size_t>(found)];
    const uint32_t oldTotal = slot.keyLength + slot.valueLength;
    T at = slot.offset;
    // A record that the last flush wrote is not rewritten in place, or a crash before the next flush would
    // leave its slot naming other bytes; values reached by address are written in place by their caller
    // anyway, and the meta record keeps its length.
    const bool keepsPlace = key.Kind() == BasicKey<T>::kKeyAddress || db_.fileManager_->fresh(slot.offset) ||
                            db_.isMetaKey(key.Data(), length);
    if (total > oldTotal || total < oldTotal - 8 || !keepsPlace) {
      db_.FreeSpace(oldTotal, slot.offset);
      at = db_.AllocateSpace(total);
      if (at == 0) {
        db_.damaged_ = true;
        return false;
      }
    }
    // A record rewritten in place keeps its slot when the write fails; a moved one has lost its old extent.
    if (!writeRecord(at, key)) {
      if (at != slot.offset) db_.damaged_ = true;
      return false;
    }
    fillSlot(*bucket, static_cast<size_t>(found), key, at);
    bucket->dirty = true;
    bucket->iterPos = found;
    if (key.Kind() == BasicKey<T>::kKeyAddress) {
      static_cast<KeyAddress<T>&>(key).SetAddress(&db_, static_cast<T>(at + length), key.ValueLength());
    }
    return true;
  }
  while (bucket->usedSlots >= bucket->slots.size()) {
    if (!split(*bucket, key.Hash())) return false;
    bucket = current_;
  }
  const size_t count = bucket->slots.size();
  size_t at = key.Hash() % count;
  while (!bucket->slots[at].empty()) at = (at + 1) % count;
  const T space = db_.AllocateSpace(total);
  if (space == 0) return false;
  if (!writeRecord(space, key)) {
    db_.FreeSpace(total, space);
    return false;
  }
  fillSlot(*bucket, at, key, space);
  ++bucket->usedSlots;
  bucket->dirty = true;
  bucket->iterPos = static_cast<int32_t>(at);
  if (key.Kind() == BasicKey<T>::kKeyAddress) {
    static_cast<KeyAddress<T>&>(key).SetAddress(&db_, static_cast<T>(space + length), key.ValueLength());
  }
  return true;
}

template <class T>
bool HashDirectory<T>::split(Bucket<T>& full, uint32_t hash) {
  const uint32_t d = full.localDepth;
  const uint32_t depth = table_.depth;
  // Top hash bits shared by every key of the bucket and the new one: splitting cannot part them, so a bucket
  // whose keys share too many bits fails at once rather than doubling the directory without end.
  uint32_t differ = 0;
  for (const Slot<T>& s : full.slots) {
    if (!s.empty()) differ |= s.hash ^ hash;
  }
  const uint32_t shared = differ == 0 ? 31 : static_cast<uint32_t>(__builtin_clz(differ)) - 1;
  if (shared + 1 > kMaxDirectoryDepth || d >= 31) {
    db_.setError(kDbBucketError);
    return false;
  }
  FileManager<T>& fm = *db_.fileManager_;
  const uint32_t b = db_.blockSize_;
  // Where pages and extents land is part of the file's bytes: each new bucket takes its page and then its free
  // extents before the next one takes its page, and a doubled directory comes after both.
  std::unique_ptr<Bucket<T>> halves[2];
  auto giveBack = [&] {
    for (auto& half : halves) {
      if (half) half->release();
    }
    db_.setError(kDbAllocError);
    return false;
  };
  for (auto& half : halves) {
    uint32_t size = b;
    const T page = fm.Allocate(size, false);
    if (page == 0) return giveBack();
    if (spare_) {
      half = std::move(spare_);
      half->makeFresh(page, d + 1);
    } else {
      half = std::make_unique<Bucket<T>>(db_, page, d + 1);
    }
    Extent<T> e;
    while (half->local.size() < 3 && fm.TakeLargest(e)) half->insertLocal(e);
  }
  const T page0 = halves[0]->pageOffset;
  const T page1 = halves[1]->pageOffset;
  T newTable = 0;
  uint32_t tableSize = table_.size * 2;
  if (d == depth) {
    newTable = fm.Allocate(tableSize, false);
    if (newTable == 0) return giveBack();
  }
  const size_t count = full.slots.size();
  for (const Slot<T>& s : full.slots) {
    if (s.empty()) continue;
    Bucket<T>& to = *halves[(s.hash >> (30 - d)) & 1];
    size_t at = s.hash % count;
    while (!to.slots[at].empty()) at = (at + 1) % count;
    to.setSlot(at, s);
    ++to.usedSlots;
  }
  if (d == depth) {
    db_.FreeSpace(table_.size, table_.offset);
    std::vector<T> doubled(table_.entries.size() * 2);
    for (size_t i = 0; i < table_.entries.size(); ++i) doubled[2 * i] = doubled[2 * i + 1] = table_.entries[i];
    table_.entries.swap(doubled);
    table_.size = tableSize;
    table_.depth = depth + 1;
    table_.offset = newTable;
    db_.dirOffset_ = newTable;
    db_.dirSize_ = table_.size;
    db_.dirDepth_ = table_.depth;
    db_.headerDirty_ = true;
  }
  const uint32_t newDepth = table_.depth;
  const size_t run = size_t{1} << (newDepth - d);
  const size_t start = (static_cast<size_t>(hash) >> (31 - newDepth)) & ~(run - 1);
  for (size_t i = 0; i < run; ++i) table_.entries[start + i] = (i < run / 2 ? page0 : page1);
  table_.dirty = true;

  const int chosen = (hash >> (30 - d)) & 1;
  const size_t place = where_[full.pageOffset];
  std::unique_ptr<Bucket<T>> old = std::move(places_[place]);
  where_.erase(full.pageOffset);
  places_[place] = std::move(halves[chosen]);
  where_[places_[place]->pageOffset] = place;
  current_ = places_[place].get();
  currentPlace_ = place;
  bool ok = halves[1 - chosen]->write(page_);
  old->release();
  spare_ = std::move(old);
  if (!ok) {
    db_.damaged_ = true;
    db_.setError(kDbWriteError);
  }
  return ok;
}

template <class T>
bool HashDirectory<T>::remove(BasicKey<T>& key) {
  dropWindow(true);
  Bucket<T>* bucket = makeCurrent(key.Hash());
  if (bucket == nullptr) return false;
  const int at = search(*bucket, key, false, true);
  if (at < 0) {
    if (at == -1) db_.setError(kDbKeyNotFound);
    return false;
  }
  const Slot<T>& slot = bucket->slots[static_cast<size_t>(at)];
  db_.FreeSpace(slot.keyLength + slot.valueLength, slot.offset);
  bucket->clearSlot(static_cast<size_t>(at));
  --bucket->usedSlots;
  bucket->dirty = true;
  return true;
}

template <class T>
bool HashDirectory<T>::first(BasicKey<T>& key, const SkipFn& skip) {
  dropWindow(true, true);
  windowStale_ = false;
  windowRecords_ = 0;
  buildWindow(0, key.Kind() == BasicKey<T>::kKeyData);
  Bucket<T>* bucket = bucketFor(0);
  if (bucket == nullptr) return false;
  bucket->iterPos = -1;
  iterIndex_ = 0;
  return next(key, skip);
}

template <class T>
bool HashDirectory<T>::next(BasicKey<T>& key, const SkipFn& skip) {
  const bool data = key.Kind() == BasicKey<T>::kKeyData;
  for (;;) {
    Bucket<T>* bucket = current_;
    if (bucket == nullptr) {
      db_.setError(kDbNoNext);
      return false;
    }
    for (size_t s = static_cast<size_t>(bucket->iterPos + 1); s < bucket->slots.size(); ++s) {
      const Slot<T> slot = bucket->slots[s];
      bucket->iterPos = static_cast<int32_t>(s);
      // The records of a bucket lie all over the file: the one a few slots on is fetched while this one is read.
      if (windowBuckets_.empty() && s + kWalkPrefetch < bucket->slots.size()) {
        const Slot<T>& later = bucket->slots[s + kWalkPrefetch];
        if (!later.empty()) {
          db_.prefetch(later.offset, later.keyLength + (data ? static_cast<size_t>(later.valueLength) : 0));
        }
      }
      if (slot.empty()) continue;
      // A window's bytes are the walk's own memory (copied out of a view and then found whole), so they stay
      // good whatever happens to the file since.
      const uint8_t* bytes = windowRecord(*bucket, static_cast<uint32_t>(s), data);
      if (bytes == nullptr) {
        // A bucket's records mostly lie together in its own extents: a walk reads on past the one asked for.
        if (!readRecord(slot, data, walkAhead(*bucket))) return false;
        bytes = scratch_.data();
      }
      if (db_.isMetaKey(bytes, slot.keyLength) || (skip && skip(bytes, slot.keyLength, slot.hash))) continue;
      deliver(key, slot, bytes);
      return true;
    }
    size_t index = iterIndex_;
    const size_t count = table_.entries.size();
    if (index >= count || table_.entries[index] != bucket->pageOffset) {
      index = std::find(table_.entries.begin(), table_.entries.end(), bucket->pageOffset) - table_.entries.begin();
    }
    while (index < count && table_.entries[index] == bucket->pageOffset) ++index;
    if (index >= count) {
      dropWindow(true, true);
      db_.setError(kDbNoNext);
      return false;
    }
    if (!enterWindow(table_.entries[index])) buildWindow(index, data);
    Bucket<T>* nextBucket = bucketFor(index);
    if (nextBucket == nullptr) return false;
    nextBucket->iterPos = -1;
    iterIndex_ = index;
  }
}

template <class T>
bool HashDirectory<T>::WindowMemory::reserve(size_t bytes) {
  if (bytes <= size_) return true;
  release();
  const size_t length = std::max<size_t>(bytes, 1);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  bytes_ = static_cast<uint8_t*>(mapping);
  size_ = length;
#if defined(MADV_POPULATE_WRITE)
  // Fresh memory costs a fault per page when first touched (in a virtual machine several microseconds each,
  // more than reading the bytes from the file): the pages are made in one call instead. Large pages cost more
  // there still, as the host backs them anew.
  ::madvise(bytes_, size_, MADV_POPULATE_WRITE);
#endif
  return true;
}

template <class T>
void HashDirectory<T>::WindowMemory::release() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
  bytes_ = nullptr;
  size_ = 0;
}

template <class T>
void HashDirectory<T>::clearWindow() {
  windowViewed_ = false;
  staged_.clear();
  stagedNext_ = 0;
  windowBuckets_.clear();
  windowEntries_ = nullptr;
  windowCount_ = 0;
  windowBytes_ = nullptr;
  windowBucket_ = windowCursor_ = 0;
}

template <class T>
void HashDirectory<T>::dropWindow(bool stale, bool keepView) {
  if (stale && !windowBuckets_.empty()) windowStale_ = true;
  clearWindow();
  if (windowView_ && !keepView) windowView_->reset();
  windowMemory_.release();
  std::vector<WindowBucket>().swap(windowBuckets_);
  std::vector<uint8_t>().swap(windowRead_);
  std::vector<Staged>().swap(staged_);
  std::vector<uint8_t>().swap(staging_);
}

template <class T>
bool HashDirectory<T>::enterWindow(T page) {
  const size_t held = windowBuckets_.empty() ? 0 : windowBuckets_.size() - 1;
  if (windowBucket_ < held && windowBuckets_[windowBucket_].page == page) return true;
  if (windowBucket_ + 1 >= held || windowBuckets_[windowBucket_ + 1].page != page) return false;
  ++windowBucket_;
  windowCursor_ = windowBuckets_[windowBucket_].begin;
  return true;
}

namespace {

size_t roundUp(size_t n) { return (n + 63) & ~size_t{63}; }

}  // namespace

template <class T>
void HashDirectory<T>::buildWindow(size_t index, bool withValue) {
  clearWindow();
  if (windowStale_ || db_.stream_ != nullptr || static_cast<uint64_t>(db_.fileSize_) < db_.walkWindowFrom_) return;
  // Bytes held back for the file must be there before it is read around the page cache.
  if (!db_.writeGathered()) return;
  const size_t held = db_.pageCache_ ? db_.pageCache_->bytesHeld() : 0;
  // What the page cache does not use of its bound, so that a walk costs no more memory than that bound.
  const size_t budget =
      db_.walkWindowBound_ != 0
          ? std::min(db_.walkWindowBound_, kMostWindowBytes)
          : std::min<size_t>(kMostWindowBytes, std::max(kLeastWindowBytes,
                                                       db_.pageCacheBound_ > held ? db_.pageCacheBound_ - held : 0));
  // The file in view before the buckets are loaded, so that their pages are taken from it.
  // One view serves the windows of a walk: the pages of a window's records lie all over the file, so a view
  // for each would bring the same pages in again.
  // A view kept from an earlier walk serves only while nothing changed the file since it was mapped.
  if (windowView_ && windowView_->mapped() && (viewChanges_ != db_.changes_ || viewFile_ != db_.fd_)) {
    windowView_->reset();
  }
  bool mappedNow = false;
  bool viewing = db_.walkWindowViews_ && !db_.journal_ && db_.fd_ >= 0 &&
                 (windowView_ || (windowView_ = std::make_unique<Platform::MappedFileRange>())) &&
                 ((windowView_->mapped() && !windowView_->lost()) ||
                  (mappedNow = windowView_->map(db_.fd_, 0, static_cast<uint64_t>(db_.fileSize_))));
  if (mappedNow) {
    viewChanges_ = db_.changes_;
    viewFile_ = db_.fd_;
  }
  db_.bucketView_ = viewing ? windowView_.get() : nullptr;
  // Only while the buckets are loaded, however that ends.
  struct BucketsViewed {
    FileDB<T>& db;
    ~BucketsViewed() { db.bucketView_ = nullptr; }
  } bucketsViewed{db_};
  // Buckets stay loaded for the walk that follows.
  const size_t bucketLimit = std::max<size_t>(1, placeLimit_ / 2);
  const size_t count = table_.entries.size();
  // What the window holds while it is walked: record bytes and an entry per record (while it is read, another
  // 8 bytes per record for the read order).
  constexpr size_t kEntryCost = sizeof(WindowEntry);
  size_t charged = 0;
  size_t bytes = 0;
  size_t records = 0;
  // Records per megabyte of the file, counted while each bucket's slots are at hand after its load (the reads
  // are then laid out in file order with one more round of the slots); for a view, the pieces of the file that
  // hold records instead, a bit each (32 bytes per megabyte of the file), marked in the round that sizes each
  // bucket (the last bucket's, left for the next window, are marked too: this one reads in what the next one
  // needs first).
  std::vector<uint32_t> ends;
  std::vector<uint64_t> pieces;
  // Offsets lie within the file (checked at the bucket's load); the view holds nothing beyond.
  if (viewing) pieces.assign(static_cast<size_t>(static_cast<uint64_t>(db_.fileSize_) / kWindowPiece / 64) + 1, 0);
  auto note = [&](const Bucket<T>& bucket) {
    size_t length = 0;
    for (const Slot<T>& s : bucket.slots) {
      if (windowed(s, withValue, length)) ++ends[static_cast<size_t>(s.offset / kWindowRead) + 1];
    }
  };
  std::vector<Bucket<T>*> buckets;
  // Where the window's records begin and end in the file.
  uint64_t low = UINT64_MAX, high = 0;
  for (size_t i = index; i < count && windowBuckets_.size() < bucketLimit;) {
    const T page = table_.entries[i];
    Bucket<T>* bucket = bucketFor(i);
    // A bucket that cannot be read fails the walk when it comes to it.
    if (bucket == nullptr) break;
    size_t size = 0, n = 0, length = 0;
    T last = 0;
    uint64_t from = UINT64_MAX, to = 0;
    for (const Slot<T>& s : bucket->slots) {
      if (!windowed(s, withValue, length)) continue;
      size += length;
      ++n;
      last = std::max(last, s.offset);
      from = std::min<uint64_t>(from, s.offset);
      to = std::max<uint64_t>(to, s.offset + length);
      if (!viewing) continue;
      const size_t first = static_cast<size_t>(s.offset / kWindowPiece);
      const size_t end = static_cast<size_t>((s.offset + std::max<size_t>(length, 1) - 1) / kWindowPiece);
      for (size_t u = first; u <= end && u / 64 < pieces.size(); ++u) pieces[u / 64] |= uint64_t{1} << (u % 64);
    }
    const size_t need = size + n * kEntryCost;
    // The first bucket goes in over the bound (a page's records are read together or not at all), but never
    // beyond what the places of the buffer can count.
    if (charged + need > budget && (!windowBuckets_.empty() || need > kMostWindowBytes)) break;
    charged += need;
    bytes += size;
    low = std::min(low, from);
    high = std::max(high, to);
    // At most one count per megabyte of the file.
    const size_t chunks = static_cast<size_t>(last / kWindowRead) + 2;
    if (ends.size() < chunks) ends.resize(chunks);
    if (!viewing) note(*bucket);
    windowBuckets_.push_back({page, static_cast<uint32_t>(records), static_cast<uint32_t>(currentPlace_)});
    buckets.push_back(bucket);
    records += n;
    while (i < count && table_.entries[i] == page) ++i;
  }
  windowBuckets_.push_back({0, static_cast<uint32_t>(records), 0});
  windowValues_ = withValue;
  db_.bucketView_ = nullptr;
  if (viewing && viewWindow(pieces, low, high)) return;
  if (windowView_) windowView_->reset();
  if (viewing) {
    viewing = false;
    for (const Bucket<T>* bucket : buckets) note(*bucket);
  }
  const size_t readsAt = roundUp(records * sizeof(WindowEntry));
  const size_t recordsAt = readsAt + roundUp(records * sizeof(WindowRead));
  if (!windowMemory_.reserve(recordsAt + bytes)) {
    dropWindow(true);
    return;
  }
  uint8_t* const memory = windowMemory_.data();
  auto* const entries = reinterpret_cast<WindowEntry*>(memory);
  auto* const reads = reinterpret_cast<WindowRead*>(memory + readsAt);
  // The reads by file offset, a megabyte at a time (a counting sort: within one megabyte their order does not
  // matter). The buckets stay loaded (at most half the places were filled), so their slots are those counted.
  for (size_t c = 1; c < ends.size(); ++c) ends[c] += ends[c - 1];
  size_t e = 0, length = 0;
  for (const Bucket<T>* bucket : buckets) {
    for (size_t s = 0; s < bucket->slots.size(); ++s) {
      const Slot<T>& slot = bucket->slots[s];
      if (!windowed(slot, withValue, length)) continue;
      const uint32_t read = ends[static_cast<size_t>(slot.offset / kWindowRead)]++;
      entries[e++] = {static_cast<uint32_t>(s), read};
      reads[read] = {static_cast<uint32_t>(slot.offset % kWindowRead), static_cast<uint32_t>(length)};
    }
  }
  // ends[c] is now the end of the c-th megabyte's records in reads.
  windowEntries_ = entries;
  windowCount_ = records;
  if (!readWindow(reads, ends, memory + recordsAt)) {
    dropWindow(true);
    return;
  }
  // Each entry takes its record's place, so that the walk finds the bytes without a further miss of the
  // processor's cache per record: the reads are taken in a loop of their own, asked for a little ahead.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < records; ++i) {
    if (i + kAhead < records) __builtin_prefetch(reads + entries[i + kAhead].place);
    entries[i].place = reads[entries[i].place].place;
  }
  windowBytes_ = memory + recordsAt;
  windowChanges_ = db_.changes_;
}

template <class T>
bool HashDirectory<T>::viewWindow(const std::vector<uint64_t>& pieces, uint64_t low, uint64_t high) {
  Platform::MappedFileRange& view = *windowView_;
  // Records beyond what the file has are read by the walk itself.
  high = std::min(high, view.end());
  if (low >= high || view.lost()) return false;
  // The pieces of the file that hold records, read in by runs in file order (a walk in bucket order would meet
  // them at random, a read from the disk each where the system does not hold them): the bucket pages and free
  // space between records are left out.
  const size_t last = static_cast<size_t>((high - 1) / kWindowPiece) + 1;
  auto used = [&](size_t u) { return u / 64 < pieces.size() && (pieces[u / 64] >> (u % 64) & 1); };
  for (size_t u = static_cast<size_t>(low / kWindowPiece); u < last;) {
    if (!used(u)) {
      ++u;
      continue;
    }
    // A run goes on over a few pieces without records (a bucket page, say): they cost the call less than a
    // call of their own.
    size_t v = u + 1, end = v;
    for (; v < last && v <= end + kPopulateGap; ++v) {
      if (used(v)) end = v + 1;
    }
    v = end;
    const uint64_t from = std::max<uint64_t>(low, uint64_t{u} * kWindowPiece);
    const uint64_t to = std::min<uint64_t>(high, uint64_t{v} * kWindowPiece);
    if (!view.populate(from, to - from)) {
      view.reset();
      return false;
    }
    u = v;
  }
  windowViewed_ = true;
  windowChanges_ = db_.changes_;
  return true;
}

template <class T>
bool HashDirectory<T>::stage(const Bucket<T>& bucket, uint32_t slot) {
  const Platform::MappedFileRange& view = *windowView_;
  staged_.clear();
  stagedNext_ = 0;
  uint32_t bytes = 0;
  size_t length = 0;
  // The records from this one on, in walk order, through the buckets ahead as long as the cache still holds
  // them where the window found them.
  for (size_t b = windowBucket_, from = slot; b + 1 < windowBuckets_.size(); ++b, from = 0) {
    const WindowBucket& at = windowBuckets_[b];
    const Bucket<T>* ahead =
        b == windowBucket_ ? &bucket
        : at.place < places_.size() && places_[at.place] && places_[at.place]->pageOffset == at.page
            ? places_[at.place].get()
            : nullptr;
    if (ahead == nullptr) break;
    for (size_t s = from; s < ahead->slots.size(); ++s) {
      const Slot<T>& record = ahead->slots[s];
      if (!windowed(record, windowValues_, length) || record.offset < view.begin() ||
          record.offset + length > view.end()) {
        continue;
      }
      // A record longer than the room left waits for the next round; the first always goes in (no record a
      // window holds is longer than the room).
      if (bytes + length > kStagingBytes || staged_.size() == kMostStaged) goto full;
      staged_.push_back({static_cast<uint32_t>(b), static_cast<uint32_t>(s), bytes, static_cast<uint32_t>(length),
                         static_cast<uint64_t>(record.offset)});
      bytes += static_cast<uint32_t>(length);
    }
  }
full:
  if (staging_.size() < bytes) staging_.resize(kStagingBytes);
  // The copies are made in a loop of their own, each record asked for a few ahead: one by one, the walk would
  // wait for each as for a miss of the processor's cache.
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (i + kWindowPrefetch < staged_.size()) {
      const Staged& later = staged_[i + kWindowPrefetch];
      const uint8_t* first = view.at(later.offset);
      __builtin_prefetch(first);
      __builtin_prefetch(first + later.length / 2);
      __builtin_prefetch(first + later.length - 1);
    }
    std::memcpy(staging_.data() + staged_[i].at, view.at(staged_[i].offset), staged_[i].length);
  }
  // Zeros where the file was cut short under the view.
  return !view.lost() && !staged_.empty();
}

template <class T>
bool HashDirectory<T>::readWindow(WindowRead* reads, const std::vector<uint32_t>& ends, uint8_t* records) {
  // Records go into the buffer one after the other as the file is read, so the buffer is written in one sweep;
  // the walk finds each through its entry.
  uint32_t at = 0;
  auto place = [&](WindowRead& r, bool read) {
    r.place = read ? at : at | kNotRead;
    at += r.length;
  };
  for (size_t c = 0, begin = 0; c + 1 < ends.size(); begin = ends[c], ++c) {
    const size_t end = ends[c];
    if (begin == end) continue;
    const uint64_t base = static_cast<uint64_t>(c) * kWindowRead;
    uint64_t from = UINT64_MAX, to = 0;
    for (size_t i = begin; i < end; ++i) {
      from = std::min<uint64_t>(from, reads[i].place);
      to = std::max<uint64_t>(to, uint64_t{reads[i].place} + reads[i].length);
    }
    const uint64_t span = to - from;
    // Few records far apart are read one by one: a call costs less than copying the bytes between them.
    if (span > (end - begin) * uint64_t{8192}) {
      for (size_t i = begin; i < end; ++i) {
        size_t got = 0;
        if (!db_.readFile(base + reads[i].place, records + at, reads[i].length, got)) return false;
        place(reads[i], got == reads[i].length);
      }
      continue;
    }
    // The pieces of the megabyte that hold records, each run of them in one read and packed one after the
    // other: the bucket pages and free space between records are not copied out of the file (a bucket's page
    // is read on its own when the bucket is loaded).
    uint64_t used[(kWindowPieces + 63) / 64] = {};
    for (size_t i = begin; i < end; ++i) {
      const size_t first = reads[i].place / kWindowPiece;
      const size_t last = (uint64_t{reads[i].place} + std::max<uint32_t>(reads[i].length, 1) - 1) / kWindowPiece;
      for (size_t u = first; u <= last; ++u) used[u / 64] |= uint64_t{1} << (u % 64);
    }
    // Where each piece's bytes went in windowRead_; the bytes up to valid were read (a file shorter than its
    // structures say ends the reads).
    uint32_t packed[kWindowPieces];
    size_t filled = 0, valid = 0;
    bool ended = false;
    if (windowRead_.size() < kWindowPieces * kWindowPiece) windowRead_.resize(kWindowPieces * kWindowPiece);
    for (size_t u = 0; u < kWindowPieces;) {
      if (!(used[u / 64] >> (u % 64) & 1)) {
        ++u;
        continue;
      }
      size_t v = u;
      for (; v < kWindowPieces && (used[v / 64] >> (v % 64) & 1); ++v) {
        packed[v] = static_cast<uint32_t>(filled + (v - u) * kWindowPiece);
      }
      const size_t length = (v - u) * kWindowPiece;
      size_t got = 0;
      if (!ended && !db_.readFile(base + u * kWindowPiece, windowRead_.data() + filled, length, got)) return false;
      if (!ended) valid = filled + got;
      ended = ended || got < length;
      filled += length;
      u = v;
    }
    for (size_t i = begin; i < end; ++i) {
      const size_t within = packed[reads[i].place / kWindowPiece] + reads[i].place % kWindowPiece;
      // Bytes the file does not have yet (it grows when first written there): the walk reads them itself.
      if (within + reads[i].length > valid) {
        place(reads[i], false);
        continue;
      }
      std::memcpy(records + at, windowRead_.data() + within, reads[i].length);
      place(reads[i], true);
    }
  }
  std::vector<uint8_t>().swap(windowRead_);
  return true;
}

template <class T>
const uint8_t* HashDirectory<T>::windowRecord(const Bucket<T>& bucket, uint32_t slot, bool withValue) {
  if (windowBuckets_.empty()) return nullptr;
  if (db_.changes_ != windowChanges_) {
    dropWindow(true);
    return nullptr;
  }
  if (withValue && !windowValues_) return nullptr;
  if (windowBucket_ + 1 >= windowBuckets_.size() || windowBuckets_[windowBucket_].page != bucket.pageOffset) {
    return nullptr;
  }
  if (windowViewed_) {
    // Mostly the record staged next: it was found in the window when it was staged, and nothing has changed
    // since.
    if (stagedNext_ >= staged_.size() || staged_[stagedNext_].bucket != windowBucket_ ||
        staged_[stagedNext_].slot != slot) {
      const Platform::MappedFileRange& view = *windowView_;
      size_t length = 0;
      const Slot<T>& s = bucket.slots[slot];
      if (!windowed(s, windowValues_, length) || s.offset < view.begin() || s.offset + length > view.end()) {
        return nullptr;
      }
      if (!stage(bucket, slot)) {
        dropWindow(true);
        return nullptr;
      }
    }
    ++windowRecords_;
    return staging_.data() + staged_[stagedNext_++].at;
  }
  const size_t begin = windowBuckets_[windowBucket_].begin;
  const size_t end = windowBuckets_[windowBucket_ + 1].begin;
  if (windowCursor_ < begin || windowCursor_ > end) windowCursor_ = begin;
  while (windowCursor_ < end && windowEntries_[windowCursor_].slot < slot) ++windowCursor_;
  if (windowCursor_ == end || windowEntries_[windowCursor_].slot != slot) return nullptr;
  if (windowCursor_ + kWindowPrefetch < windowCount_) {
    const uint8_t* later = windowBytes_ + (windowEntries_[windowCursor_ + kWindowPrefetch].place & ~kNotRead);
    __builtin_prefetch(later);
    __builtin_prefetch(later + 64);
    __builtin_prefetch(later + 127);
  }
  const uint32_t at = windowEntries_[windowCursor_].place;
  if (at & kNotRead) return nullptr;
  ++windowRecords_;
  return windowBytes_ + at;
}

template <class T>
size_t HashDirectory<T>::walkAhead(const Bucket<T>& bucket) {
  if (walkBucket_ == &bucket && walkPage_ == bucket.pageOffset) return walkAhead_;
  uint64_t low = UINT64_MAX, high = 0, records = 0;
  for (const Slot<T>& s : bucket.slots) {
    if (s.empty()) continue;
    low = std::min<uint64_t>(low, s.offset);
    high = std::max<uint64_t>(high, static_cast<uint64_t>(s.offset) + s.keyLength + s.valueLength);
    ++records;
  }
  walkBucket_ = &bucket;
  walkPage_ = bucket.pageOffset;
  walkAhead_ = records != 0 && (high - low) / PageCache::kPageSize <= records ? kWalkAhead : 0;
  return walkAhead_;
}

template <class T>
bool HashDirectory<T>::flush() {
  for (size_t i = 0; i < placesUsed_ && i < places_.size(); ++i) {
    const auto& place = places_[i];
    if (place && place->dirty && !place->write(page_)) return false;
  }
  if (table_.dirty) {
    std::vector<uint8_t> bytes(table_.entries.size() * Layout<T>::kOffsetSize);
    for (size_t i = 0; i < table_.entries.size(); ++i) {
      Codec::putOffset<T>(&bytes[i * Layout<T>::kOffsetSize], table_.entries[i]);
    }
    if (!db_.rawWrite(table_.offset, bytes.data(), bytes.size())) return false;
    table_.dirty = false;
  }
  return true;
}

template <class T>
bool HashDirectory<T>::discard(bool write) {
  bool ok = write ? flush() : true;
  dropWindow(true);
  places_.clear();
  placesUsed_ = 0;
  where_.clear();
  std::vector<uint32_t>().swap(hints_);
  spare_.reset();
  current_ = nullptr;
  return ok;
}

template <class T>
bool HashDirectory<T>::forEachBucket(const std::function<bool(Bucket<T>&)>& fn) {
  for (size_t i = 0; i < table_.entries.size(); ++i) {
    if (i > 0 && table_.entries[i] == table_.entries[i - 1]) continue;
    Bucket<T>* bucket = bucketFor(i);
    if (bucket == nullptr || !fn(*bucket)) return false;
  }
  return true;
}

template class HashDirectory<uint32_t>;
template class HashDirectory<uint64_t>;

}  // namespace Storage
