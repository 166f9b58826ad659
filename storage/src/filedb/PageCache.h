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
// the byte bound and then reused in clock order. A page at the end of the file may hold fewer bytes than a page;
// a read that needs more of it reads the page again.
//
// Owned by its FileDB, used on its thread.
class PageCache {
public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kDefaultBound = size_t{8} << 20;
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
  // The file now holds these bytes at offset: pages held are brought up to date.
  void wrote(uint64_t offset, const void* bytes, size_t length);
  // Forgets the pages that overlap the range (after a write that may have reached the file only in part).
  void drop(uint64_t offset, size_t length);
  // Forgets every page: the file changed in a way the cache did not see.
  void clear();

  size_t bound() const { return frameLimit_ * kPageSize; }
  // Bytes of page memory held now.
  size_t bytesHeld() const { return frames_.size() * kPageSize; }
  // Runs of pages read from the file (for tests and measurements).
  uint64_t fills() const { return fills_; }

private:
  struct Frame {
    uint64_t number = 0;
    uint32_t valid = 0;  // bytes of the page the file holds, 0 for a free frame
    bool referenced = false;
    std::unique_ptr<uint8_t[]> bytes;
  };

  Frame* find(uint64_t number);
  // A frame for page number, taking a new one below the bound or reusing one in clock order.
  Frame& take(uint64_t number);
  void forget(Frame& frame);
  bool fillRun(uint64_t first, size_t count, const Fill& fill);

  size_t frameLimit_;
  std::vector<Frame> frames_;
  std::unordered_map<uint64_t, size_t> index_;
  size_t hand_ = 0;
  std::vector<uint8_t> run_;
  uint64_t fills_ = 0;
};

}  // namespace Storage
