#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Bucket.h"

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
  // The database's own records in directory order; skip tells which keys to pass over.
  using SkipFn = std::function<bool(const uint8_t* key, uint32_t length, uint32_t hash)>;
  bool first(BasicKey<T>& key, const SkipFn& skip);
  bool next(BasicKey<T>& key, const SkipFn& skip);

  // Writes every dirty bucket, then the table when dirty.
  bool flush();
  // Drops everything; with write, dirty buckets are written first and released ones given back.
  bool discard(bool write);

  const DirectoryTable<T>& table() const { return table_; }
  Bucket<T>* current() { return current_; }
  // Reaches every bucket of the table (for checks): fn(bucket) for each distinct page in table order.
  bool forEachBucket(const std::function<bool(Bucket<T>&)>& fn);

private:
  Bucket<T>* bucketFor(size_t index);
  Bucket<T>* makeCurrent(uint32_t hash);
  bool evict(size_t place);
  int search(Bucket<T>& bucket, const BasicKey<T>& key, bool withValue);
  // ahead: further pages the page cache reads with a miss.
  bool readRecord(const Slot<T>& slot, bool withValue, size_t ahead = 0);
  static constexpr size_t kWalkAhead = 7;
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
  void deliver(BasicKey<T>& key, const Slot<T>& slot, bool haveValue);
  bool split(Bucket<T>& full, uint32_t hash);
  bool writeRecord(T at, const BasicKey<T>& key);
  void fillSlot(Bucket<T>& bucket, size_t index, const BasicKey<T>& key, T at);

  FileDB<T>& db_;
  DirectoryTable<T> table_;
  std::vector<std::unique_ptr<Bucket<T>>> places_;
  size_t placeLimit_ = 0;
  std::unordered_map<T, size_t> where_;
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
  // A bucket that left the cache, and the bytes of the last page loaded: the next load reuses their memory.
  std::unique_ptr<Bucket<T>> spare_;
  std::vector<uint8_t> page_;
};

}  // namespace Storage
