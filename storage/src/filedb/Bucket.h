#pragma once

#include <cstdint>
#include <vector>

#include "FileManager.h"

namespace Storage {

template <class T>
struct Slot {
  uint32_t hash = kEmptySlot;
  uint8_t prefix[4] = {0, 0, 0, 0};
  T offset = 0;
  uint32_t keyLength = 0;
  uint32_t valueLength = 0;

  bool empty() const { return (hash & kEmptySlot) != 0; }
};

// One bucket page in memory: up to six local free extents, the local depth and the slot table. Owned by the
// database's bucket cache.
template <class T>
class Bucket {
public:
  // A fresh page: every slot empty, dirty.
  Bucket(FileDB<T>& db, T pageOffset, uint32_t localDepth);
  // Makes this object a fresh page, as the constructor above does, keeping its memory.
  void makeFresh(T pageOffset, uint32_t localDepth);
  // A page to be read by load().
  Bucket(FileDB<T>& db, T pageOffset);

  // Reads and checks the page; false when it cannot be read (1009) or is damaged (1022). page holds the bytes
  // read; it is the caller's, kept from load to load so that a load allocates nothing.
  bool load(uint32_t directoryDepth, std::vector<uint8_t>& page);
  // Makes this object stand for another page, to be read by load(): a bucket leaving the cache gives its memory
  // to the next one loaded.
  void reuse(T offset) {
    pageOffset = offset;
    dirty = false;
    released = false;
    iterPos = -1;
  }
  // page: the caller's buffer for the encoded page, as for load.
  bool write(std::vector<uint8_t>& page);
  T AllocateLocal(uint32_t size);
  bool FreeLocal(uint32_t length, T offset);
  // Keeps an extent taken from the free-space manager (no counter change).
  void insertLocal(const Extent<T>& e) {
    BlockList<T> list;
    list.entries.swap(local);
    list.insertSorted(e);
    local.swap(list.entries);
    dirty = true;
  }
  // Gives the local extents and then the page back to the free-space manager.
  void release();

  std::vector<Extent<T>> local;
  uint32_t localDepth = 0;
  uint32_t usedSlots = 0;
  // Changed only through setSlot and clearSlot, which keep hashes beside them.
  std::vector<Slot<T>> slots;
  T pageOffset;
  bool dirty = false;
  bool released = false;
  int32_t iterPos = -1;

  void setSlot(size_t i, const Slot<T>& s) {
    slots[i] = s;
    if (!indexed_) return;
    hashes_[i] = s.hash;
    if (!s.empty()) note(s.hash);
  }
  void clearSlot(size_t i) { setSlot(i, Slot<T>()); }
  // Makes the hash words and the filter below, which a page loaded leaves unmade until a lookup needs them:
  // a walk loads every page and looks nothing up, and their memory, fresh for each page, costs it more than
  // decoding the slots. Needed before findHash, mayHold and prefetch.
  void index();
  // The first slot in [from, to) whose hash word is hash, or to. Candidates are found in a table of the hash
  // words alone, a sixth of the slot table, compared several at a time.
  size_t findHash(uint32_t hash, size_t from, size_t to) const;
  // False when no slot holds hash: a lookup of an absent key (every insertion makes one) then skips the full
  // round of the slots. A bit per hash value modulo the filter's size, set for every slot filled since the
  // page was made or indexed (an emptied slot leaves its bit: it only costs a needless round).
  bool mayHold(uint32_t hash) const { return (filter_[(hash >> 6) & filterMask_] >> (hash & 63)) & 1; }

  // Asks for the filter word, hash words and slot a lookup of hash from slot home reads first, all at once:
  // each lies in memory of its own, and read one after the other they cost a miss of the processor's cache each.
  void prefetch(uint32_t hash, size_t home) const {
    __builtin_prefetch(&filter_[(hash >> 6) & filterMask_]);
    __builtin_prefetch(hashes_.data() + home);
    __builtin_prefetch(slots.data() + home);
  }

private:
  // The header and slots of the page's bytes; false when they are not sound.
  bool decode(const uint8_t* page, uint32_t directoryDepth);
  void note(uint32_t hash) { filter_[(hash >> 6) & filterMask_] |= uint64_t{1} << (hash & 63); }
  void clearFilter();

  std::vector<uint32_t> hashes_;
  std::vector<uint64_t> filter_;
  uint32_t filterMask_ = 0;
  bool indexed_ = false;
  FileDB<T>& db_;
};

}  // namespace Storage
