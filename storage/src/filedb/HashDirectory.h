#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Bucket.h"

namespace Platform {
class MappedFileRange;
}

namespace Storage {

template <class T>
class BasicKey;

// The directory table in memory.
template <class T>
struct DirectoryTable {
  uint32_t size = 0;
  uint32_t depth = 0;
  T offset = 0;
  std::vector<T> entries;
  bool dirty = false;
};

// Extendible hashing over the file: the directory table, a cache of bucket pages and the record operations on
// them. Errors are left in the owning database; an operation that fails after changing a structure marks the
// database damaged. Owned by its FileDB, used on its thread.
template <class T>
class HashDirectory {
public:
  explicit HashDirectory(FileDB<T>& db);
  ~HashDirectory();

  // A new file: the table and the first bucket, from the free-space manager.
  bool create();
  // Reads and checks the table named by the header.
  bool load();

  bool fetch(BasicKey<T>& key);
  bool store(BasicKey<T>& key);
  bool remove(BasicKey<T>& key);
  // The database's own records in directory order, but for its meta record; skip, where set, tells which
  // further keys to pass over.
  using SkipFn = std::function<bool(const uint8_t* key, uint32_t length, uint32_t hash)>;
  bool first(BasicKey<T>& key, const SkipFn& skip);
  bool next(BasicKey<T>& key, const SkipFn& skip);

  // Writes every dirty bucket, then the table when dirty.
  bool flush();
  // Drops everything; with write, dirty buckets are written first and released ones given back.
  bool discard(bool write);

  const DirectoryTable<T>& table() const { return table_; }
  // Records of the last walk that came from a window (for tests and measurements).
  uint64_t windowRecords() const { return windowRecords_; }
  Bucket<T>* current() { return current_; }
  // Reaches every bucket of the table (for checks): fn(bucket) for each distinct page in table order.
  bool forEachBucket(const std::function<bool(Bucket<T>&)>& fn);

private:
  Bucket<T>* bucketFor(size_t index);
  Bucket<T>* makeCurrent(uint32_t hash);
  bool evict(size_t place);
  // stored: the key is most likely there (a fetch, a delete), so the slots near its home are looked at before
  // the bucket's filter, which would cost one more miss of the processor's cache for every key found; a store
  // mostly adds a new key, which the filter alone tells absent.
  int search(Bucket<T>& bucket, const BasicKey<T>& key, bool withValue, bool stored);
  // ahead: further pages the page cache reads with a miss.
  bool readRecord(const Slot<T>& slot, bool withValue, size_t ahead = 0);
  // The records of a walk, read ahead in windows: the buckets from a directory index on, as many as fit the
  // window's bound, have their records read in file order, into a view of the file (viewWindow) or else with
  // long reads into one buffer, where they stay in that order and an entry per record in walk order tells where
  // each lies. A bucket's records lie all over the file (a page of it holds records of as many buckets as it
  // holds records), so record by record a walk would read the file at random, a page per record once the file
  // is larger than the page cache.
  void buildWindow(size_t index, bool withValue);
  // The window's bytes of the record in slot of bucket, or nullptr when the window lacks them (the walk was
  // moved, a record is too long, the file changed since it was read).
  const uint8_t* windowRecord(const Bucket<T>& bucket, uint32_t slot, bool withValue);
  // Whether the slot's record goes into a window, and its length there.
  static bool windowed(const Slot<T>& slot, bool withValue, size_t& length) {
    length = slot.keyLength + (withValue ? static_cast<size_t>(slot.valueLength) : 0);
    return !slot.empty() && length <= kLongestWindowRecord;
  }
  // Makes the window take its records, which lie from low to high, from its view of the file (mapped before its
  // buckets were loaded, whose pages came from it), with their pages read in, in file order; false when they
  // cannot be had so (the window then reads its records into memory).
  // pieces: a bit per piece of the file that holds a record of the window.
  bool viewWindow(const std::vector<uint64_t>& pieces, uint64_t low, uint64_t high);
  // Copies the records of the view from slot of bucket on into staging_; false when the view lost them.
  bool stage(const Bucket<T>& bucket, uint32_t slot);
  // Moves the window on to the bucket at page that the walk enters; false when the window does not hold it.
  bool enterWindow(T page);
  // stale: a change came while a window was in use, and the walk goes on without windows. keepView: the end
  // or the start of a walk, where the view of the file may serve the next walk (it costs no memory of ours,
  // only its page tables, and unmapping it costs as much as mapping it in again).
  void dropWindow(bool stale, bool keepView = false);
  void clearWindow();
  struct WindowRead;
  // Reads the records of the window into records, in the order of reads (by file offset, ends[c] the end of the
  // reads of the c-th megabyte of the file), and sets their places; false on a read error.
  bool readWindow(WindowRead* reads, const std::vector<uint32_t>& ends, uint8_t* records);
  static constexpr size_t kWalkAhead = 7;
  // Slots from a key's home slot that a lookup looks at before the bucket's filter.
  static constexpr size_t kNearSlots = 8;
  // Slots ahead of the one read whose record a walk asks the cache to bring closer.
  static constexpr size_t kWalkPrefetch = 8;
  // Page bytes the bucket cache may hold beside the block-size count of places (what 16 KiB pages take).
  static constexpr size_t kBucketCacheBytes = size_t{256} << 20;
  // Places made at open; more come, doubling, as buckets are loaded, up to placeLimit_.
  static constexpr size_t kFirstPlaces = 64;
  // Places the victim index may pass over to find a bucket without changes.
  static constexpr size_t kCleanLookAhead = 64;
  // Pages to read ahead in a walk through the bucket: kWalkAhead when its records lie close together (no more
  // pages between the first and the last than it has records), none when they are strewn over the file, where
  // pages read ahead would mostly go unused. Kept for the bucket last asked about.
  size_t walkAhead(const Bucket<T>& bucket);
  // bytes: the record's key and, for a KeyData, its value.
  void deliver(BasicKey<T>& key, const Slot<T>& slot, const uint8_t* bytes);
  bool split(Bucket<T>& full, uint32_t hash);
  bool writeRecord(T at, const BasicKey<T>& key);
  void fillSlot(Bucket<T>& bucket, size_t index, const BasicKey<T>& key, T at);

  FileDB<T>& db_;
  DirectoryTable<T> table_;
  std::vector<std::unique_ptr<Bucket<T>>> places_;
  size_t placeLimit_ = 0;
  std::unordered_map<T, size_t> where_;
  // Per directory entry, the place (+ 1, 0 for none) where its bucket was last found: a lookup checks the
  // bucket there before asking where_, which costs several misses of the processor's cache per lookup in a
  // large cache. A hint is only ever taken after checking the page of the bucket in that place.
  std::vector<uint32_t> hints_;
  size_t victim_ = 0;
  // Places filled at least once: the ones beyond are still empty.
  size_t placesUsed_ = 0;
  size_t currentPlace_ = 0;
  Bucket<T>* current_ = nullptr;
  size_t iterIndex_ = 0;
  const Bucket<T>* walkBucket_ = nullptr;
  T walkPage_ = 0;
  size_t walkAhead_ = 0;
  std::vector<uint8_t> scratch_;
  struct WindowBucket {
    T page;
    uint32_t begin;  // its first entry
    uint32_t place;  // where the bucket cache held it when the window was made
  };
  struct WindowEntry {
    uint32_t slot;
    // Its record's WindowRead until the window is read, then that read's place.
    uint32_t place;
  };
  // Records ahead of the one delivered whose bytes a walk in a window asks the processor's cache for: each lies
  // at a place of its own, and waited for one by one they cost a miss of the cache each.
  static constexpr size_t kWindowPrefetch = 12;
  static constexpr uint32_t kNotRead = 0x80000000u;
  // A record of the window, in the order the file is read. Its place is where in its megabyte of the file the
  // record lies until it is read, then where in windowBytes_ (with kNotRead when it could not be read with the
  // others): written one after the other as the file is read, where entries in walk order would each be a write
  // at a place of its own.
  struct WindowRead {
    uint32_t place;
    uint32_t length;
  };
  // Longest record a window holds; longer ones are read alone when the walk comes to them.
  static constexpr uint32_t kLongestWindowRecord = 64 * 1024;
  // A window's bytes at most: its places in the buffer stay below kNotRead.
  static constexpr size_t kMostWindowBytes = size_t{1} << 30;
  // A window's bytes at least, whatever the page cache holds.
  static constexpr size_t kLeastWindowBytes = size_t{16} << 20;
  // Bytes of the file read in one call when a window's records lie close together.
  static constexpr size_t kWindowRead = size_t{1} << 20;
  // Pieces of such a read (of the records that begin in the megabyte, the last ending up to a longest record
  // beyond it): a piece without records is left out of the read.
  static constexpr size_t kWindowPiece = 4096;
  static constexpr size_t kWindowPieces = (kWindowRead + kLongestWindowRecord) / kWindowPiece + 1;
  // Pieces without records that a view's run of pieces brought in goes on over.
  static constexpr size_t kPopulateGap = 4;
  std::vector<WindowBucket> windowBuckets_;  // ends with a sentinel giving the end of the entries
  // One mapping holds a window's entries in walk order, its reads in file order and then its records in the
  // order the file holds them (written one after the other as the file is read; the walk reads them at random,
  // asking for them a few records ahead).
  class WindowMemory {
  public:
    WindowMemory() = default;
    WindowMemory(const WindowMemory&) = delete;
    WindowMemory& operator=(const WindowMemory&) = delete;
    ~WindowMemory() { release(); }
    // Room for at least bytes, keeping the mapping when it is large enough; false when none can be had.
    bool reserve(size_t bytes);
    void release();
    uint8_t* data() const { return bytes_; }

  private:
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
  };
  WindowMemory windowMemory_;
  // The file itself in view, in place of windowMemory_, where it can be mapped: the records are then not read
  // into memory of our own, only copied out a quarter megabyte at a time (staged_) as the walk comes to them.
  std::unique_ptr<Platform::MappedFileRange> windowView_;
  bool windowViewed_ = false;
  // What the file was when the view was mapped: the changes counted then and the descriptor it was mapped from.
  uint64_t viewChanges_ = 0;
  int viewFile_ = -1;
  // The records of a view the walk comes to next, copied out in walk order, so that the walk finds each in
  // memory it reads in order. staged_[i]: the record's window bucket and slot, where it lies in staging_ and
  // in the file.
  struct Staged {
    uint32_t bucket;
    uint32_t slot;
    uint32_t at;
    uint32_t length;
    uint64_t offset;
  };
  // Bytes and records copied out at a time: a quarter megabyte stays in the processor's cache until the walk
  // reads it.
  static constexpr uint32_t kStagingBytes = 256 * 1024;
  static constexpr size_t kMostStaged = 4096;
  std::vector<Staged> staged_;
  std::vector<uint8_t> staging_;
  size_t stagedNext_ = 0;
  WindowEntry* windowEntries_ = nullptr;
  size_t windowCount_ = 0;
  const uint8_t* windowBytes_ = nullptr;
  std::vector<uint8_t> windowRead_;
  size_t windowBucket_ = 0;
  size_t windowCursor_ = 0;
  uint64_t windowChanges_ = 0;
  bool windowValues_ = false;
  // Set when a change came between a window's reading and its use: the walk goes on record by record, as a
  // walk that changes the file would make every further window stale before its end.
  bool windowStale_ = false;
  uint64_t windowRecords_ = 0;
  // A bucket that left the cache, and the bytes of the last page loaded: the next load reuses their memory.
  std::unique_ptr<Bucket<T>> spare_;
  std::vector<uint8_t> page_;
};

}  // namespace Storage
