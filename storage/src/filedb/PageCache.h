#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Storage {

// A bounded cache of aligned pages of one open database file, kept beside every write (the file is always
// written first, so whatever the cache does not hold reads true from the file). Pages are taken on demand up to
// the byte bound and then reused in clock order, so a file smaller than the bound costs no more memory than its
// own size. While frames are still free a miss reads on past the pages asked for: records of one bucket lie all
// over the file, and a file that fits is then read in long runs rather than a page per record. A page at the
// end of the file may hold fewer bytes than a page; a read that needs more of it reads the page again.
//
// Owned by its FileDB, used on its thread.
class PageCache {
public:
  static constexpr size_t kPageSize = 4096;
  // A database's records fit whole up to this size: 256 MiB is also what the bucket cache of a file with 16 KiB
  // pages may hold at most. Beyond it a miss costs one read of the file (served by the system's own cache).
  static constexpr size_t kDefaultBound = size_t{256} << 20;
  // Reads larger than this bypass the cache (a directory table, a large record): they would only push out the
  // pages that are read again.
  static constexpr size_t kLargestCachedRead = 64 * 1024;

  // Reads up to length bytes of the file at offset into out and tells how many it got (fewer at the file's end);
  // false on an error.
  using Fill = std::function<bool(uint64_t offset, uint8_t* out, size_t length, size_t& got)>;

  // bound: bytes the cache may hold (at least four pages are always allowed).
  explicit PageCache(size_t bound = kDefaultBound);

  // Copies length bytes at offset; missing pages are read through fill, a run of them in one call, with up to
  // ahead further pages behind the last one asked for. False when the file has not all those bytes or fill failed.
  bool read(uint64_t offset, void* out, size_t length, size_t ahead, const Fill& fill);
  // Brings the held bytes of the range towards the processor (a walk asks for records a few steps ahead, which
  // lie all over the cache's memory); nothing when they are not held.
  void prefetch(uint64_t offset, size_t length) const;
  // The file now holds these bytes at offset: pages held are brought up to date.
  void wrote(uint64_t offset, const void* bytes, size_t length);
  // Forgets the pages that overlap the range (after a write that may have reached the file only in part).
  void drop(uint64_t offset, size_t length);
  // Forgets every page: the file changed in a way the cache did not see.
  void clear();

  size_t bound() const { return frameLimit_ * kPageSize; }
  // Bytes of page memory held now.
  size_t bytesHeld() const { return slabEnd_ * kPageSize; }
  // Runs of pages read from the file (for tests and measurements).
  uint64_t fills() const { return fills_; }

private:
  struct Frame {
    uint64_t number = 0;
    uint32_t valid = 0;  // bytes of the page the file holds, 0 for a free frame
    bool referenced = false;
    uint8_t* bytes = nullptr;
  };

  Frame* find(uint64_t number) {
    const uint32_t at = index_.find(number);
    return at == kNone ? nullptr : &frames_[at];
  }
  const Frame* find(uint64_t number) const {
    const uint32_t at = index_.find(number);
    return at == kNone ? nullptr : &frames_[at];
  }
  // A frame for page number, taking a new one below the bound or reusing one in clock order.
  Frame& take(uint64_t number);
  void forget(Frame& frame);
  // With room for them, takes frames for the count pages from first, none of them held, lying one after the
  // other in memory (their index entries set, nothing valid yet); false when they would not.
  bool directRun(uint64_t first, size_t count);

  static constexpr uint32_t kNone = UINT32_MAX;
  // Page number to frame, open addressing with linear probing: a lookup touches one or two cache lines where a
  // node-based map would allocate per page and chase pointers.
  class Index {
  public:
    uint32_t find(uint64_t number) const;
    void insert(uint64_t number, uint32_t frame);
    void erase(uint64_t number);
    void clear();

  private:
    size_t home(uint64_t number) const { return static_cast<size_t>((number * 0x9E3779B97F4A7C15ull) >> shift_); }
    void grow();
    std::vector<uint64_t> keys_;  // page number + 1; 0 for a free place
    std::vector<uint32_t> frames_;
    size_t count_ = 0;
    unsigned shift_ = 64;
  };

  size_t frameLimit_;
  std::vector<Frame> frames_;
  // Page memory in slabs, taken as frames are.
  struct Slab {
    explicit Slab(size_t length);
    Slab(Slab&& other) noexcept : bytes(other.bytes), size(other.size) { other.bytes = nullptr; }
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    Slab& operator=(Slab&&) = delete;
    ~Slab();
    uint8_t* bytes = nullptr;
    size_t size = 0;
  };
  std::vector<Slab> slabs_;
  size_t slabEnd_ = 0;  // frames the slabs have room for
  Index index_;
  size_t hand_ = 0;
  std::vector<uint8_t> run_;
  uint64_t fills_ = 0;
};

}  // namespace Storage
