#include "PageCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace Storage {

namespace {

// Pages read from the file in one call at most (a miss and its read-ahead).
constexpr size_t kLongestRun = 32;

// Pages of memory taken together: as many as the cache holds already, from 16 up to 256 (1 MiB), so that a
// small file holds little and a large one takes its memory in few calls.
constexpr size_t kFirstSlabPages = 16;
constexpr size_t kLargestSlabPages = 256;

}  // namespace

PageCache::Slab::Slab(size_t length) : size(length) {
  // Mapped with its pages in place: touching fresh memory a page at a time costs a fault per page, which in a
  // virtual machine can cost more than reading the page from the file.
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  bytes = static_cast<uint8_t*>(memory);
}

PageCache::Slab::~Slab() {
  if (bytes != nullptr) ::munmap(bytes, size);
}

uint32_t PageCache::Index::find(uint64_t number) const {
  if (count_ == 0) return kNone;
  const size_t mask = keys_.size() - 1;
  for (size_t i = home(number);; i = (i + 1) & mask) {
    if (keys_[i] == number + 1) return frames_[i];
    if (keys_[i] == 0) return kNone;
  }
}

void PageCache::Index::grow() {
  std::vector<uint64_t> keys;
  std::vector<uint32_t> frames;
  keys.swap(keys_);
  frames.swap(frames_);
  const size_t size = keys.empty() ? 64 : keys.size() * 2;
  keys_.assign(size, 0);
  frames_.assign(size, kNone);
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(size));
  count_ = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != 0) insert(keys[i] - 1, frames[i]);
  }
}

void PageCache::Index::insert(uint64_t number, uint32_t frame) {
  // At most half full, so that a probe ends soon.
  if ((count_ + 1) * 2 > keys_.size()) grow();
  const size_t mask = keys_.size() - 1;
  size_t i = home(number);
  while (keys_[i] != 0 && keys_[i] != number + 1) i = (i + 1) & mask;
  if (keys_[i] == 0) ++count_;
  keys_[i] = number + 1;
  frames_[i] = frame;
}

void PageCache::Index::erase(uint64_t number) {
  if (count_ == 0) return;
  const size_t mask = keys_.size() - 1;
  size_t i = home(number);
  while (keys_[i] != number + 1) {
    if (keys_[i] == 0) return;
    i = (i + 1) & mask;
  }
  // Entries behind the gap that would no longer be found from their home place move into it.
  for (size_t j = (i + 1) & mask; keys_[j] != 0; j = (j + 1) & mask) {
    const size_t want = home(keys_[j] - 1);
    const bool between = i <= j ? (i < want && want <= j) : (i < want || want <= j);
    if (between) continue;
    keys_[i] = keys_[j];
    frames_[i] = frames_[j];
    i = j;
  }
  keys_[i] = 0;
  frames_[i] = kNone;
  --count_;
}

void PageCache::Index::clear() {
  keys_.clear();
  keys_.shrink_to_fit();
  frames_.clear();
  frames_.shrink_to_fit();
  count_ = 0;
  shift_ = 64;
}

PageCache::PageCache(size_t bound) : frameLimit_(std::max<size_t>(bound / kPageSize, 4)) {}

void PageCache::forget(Frame& frame) {
  if (frame.valid != 0) index_.erase(frame.number);
  frame.valid = 0;
  frame.referenced = false;
}

PageCache::Frame& PageCache::take(uint64_t number) {
  if (Frame* held = find(number)) return *held;
  size_t at;
  if (frames_.size() < frameLimit_) {
    at = frames_.size();
    if (at == slabEnd_) {
      const size_t pages = std::min(std::clamp(at, kFirstSlabPages, kLargestSlabPages), frameLimit_ - at);
      slabs_.emplace_back(pages * kPageSize);
      slabEnd_ += pages;
    }
    frames_.emplace_back();
    frames_.back().bytes = slabs_.back().bytes + (slabs_.back().size - (slabEnd_ - at) * kPageSize);
  } else {
    // Clock: a page used since the hand last passed gets another round; a free frame is taken at once.
    for (;;) {
      Frame& f = frames_[hand_];
      at = hand_;
      hand_ = (hand_ + 1) % frames_.size();
      if (f.valid == 0 || !f.referenced) break;
      f.referenced = false;
    }
    forget(frames_[at]);
  }
  Frame& frame = frames_[at];
  frame.number = number;
  index_.insert(number, static_cast<uint32_t>(at));
  return frame;
}

bool PageCache::read(uint64_t offset, void* out, size_t length, size_t ahead, const Fill& fill) {
  auto* dst = static_cast<uint8_t*>(out);
  if (length == 0) return true;
  if (length > kLargestCachedRead) {
    size_t got = 0;
    return fill(offset, dst, length, got) && got == length;
  }
  const uint64_t last = (offset + length - 1) / kPageSize;
  uint64_t page = offset / kPageSize;
  size_t within = static_cast<size_t>(offset % kPageSize);
  auto advance = [&](size_t n) {
    dst += n;
    length -= n;
    ++page;
    within = 0;
  };
  while (length > 0) {
    const size_t n = std::min(length, kPageSize - within);
    Frame* held = find(page);
    if (held != nullptr && held->valid >= within + n) {
      std::memcpy(dst, held->bytes + within, n);
      held->referenced = true;
      advance(n);
      continue;
    }
    // A run of the pages asked for that are not held whole, then read-ahead up to the first page held.
    const size_t longest = std::min(kLongestRun, frameLimit_ / 2);
    size_t count = 1;
    for (; page + count <= last && count < longest; ++count) {
      const Frame* f = find(page + count);
      if (f != nullptr && f->valid == kPageSize) break;
    }
    // Pages read ahead into free frames push nothing out.
    const bool room = frames_.size() + longest <= frameLimit_;
    if (page + count > last) {
      const size_t further = room ? longest : ahead;
      for (size_t extra = 0; extra < further && count < longest && find(page + count) == nullptr; ++extra) ++count;
    }
    const uint64_t first = page;
    size_t got = 0;
    const uint8_t* from = nullptr;
    if (room && directRun(first, count)) {
      // Read straight into the free frames that lie next to each other: one copy of the bytes fewer.
      Frame& head = frames_[index_.find(first)];
      const bool ok = fill(first * kPageSize, head.bytes, count * kPageSize, got);
      for (size_t i = 0; i < count; ++i) {
        Frame& f = frames_[index_.find(first + i)];
        const size_t have = ok && got > i * kPageSize ? std::min(kPageSize, got - i * kPageSize) : 0;
        if (have == 0) {
          index_.erase(first + i);
        } else {
          f.valid = static_cast<uint32_t>(have);
        }
        f.referenced = false;
      }
      if (!ok) return false;
      from = head.bytes;
    } else if (count == 1) {
      // A page alone (a lookup once the cache is full) is read straight into the frame it takes: one copy of
      // the page fewer.
      Frame& f = take(first);
      const bool ok = fill(first * kPageSize, f.bytes, kPageSize, got);
      f.referenced = false;
      if (!ok || got == 0) {
        index_.erase(first);
        f.valid = 0;
        if (!ok) return false;
      } else {
        f.valid = static_cast<uint32_t>(got);
      }
      from = f.bytes;
    } else {
      run_.resize(count * kPageSize);
      if (!fill(first * kPageSize, run_.data(), count * kPageSize, got)) return false;
      for (size_t i = 0; i < count && got > i * kPageSize; ++i) {
        const size_t have = std::min(kPageSize, got - i * kPageSize);
        Frame& f = take(first + i);
        std::memcpy(f.bytes, run_.data() + i * kPageSize, have);
        f.valid = static_cast<uint32_t>(have);
        f.referenced = false;
      }
      from = run_.data();
    }
    ++fills_;
    // Served from the run itself: its pages may not all stay held.
    while (length > 0 && page < first + count) {
      const size_t m = std::min(length, kPageSize - within);
      const size_t base = static_cast<size_t>(page - first) * kPageSize;
      if (got < base + within + m) return false;
      std::memcpy(dst, from + base + within, m);
      if (Frame* f = find(page)) f->referenced = true;
      advance(m);
    }
  }
  return true;
}

void PageCache::prefetch(uint64_t offset, size_t length) const {
  if (length == 0 || length > kPageSize) return;
  for (uint64_t at = offset; at < offset + length;) {
    const Frame* f = find(at / kPageSize);
    const size_t within = static_cast<size_t>(at % kPageSize);
    if (f == nullptr || f->valid <= within) return;
    __builtin_prefetch(f->bytes + within);
    at = (at | 63) + 1;
  }
}

bool PageCache::directRun(uint64_t first, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (find(first + i) != nullptr) return false;
  }
  // Frames are taken in order from the slabs: the run lies in one piece when it does not cross into a new slab.
  if (frames_.size() == slabEnd_ || slabEnd_ - frames_.size() < count) return false;
  for (size_t i = 0; i < count; ++i) take(first + i);
  return true;
}

void PageCache::wrote(uint64_t offset, const void* bytes, size_t length) {
  if (length == 0 || frames_.empty()) return;
  const auto* src = static_cast<const uint8_t*>(bytes);
  const uint64_t first = offset / kPageSize;
  const uint64_t last = (offset + length - 1) / kPageSize;
  auto update = [&](Frame& f) {
    const uint64_t pageStart = f.number * kPageSize;
    const uint64_t from = std::max<uint64_t>(offset, pageStart);
    const uint64_t to = std::min<uint64_t>(offset + length, pageStart + kPageSize);
    const size_t within = static_cast<size_t>(from - pageStart);
    // Bytes beyond the ones held with a gap between are unknown here: the page is read again when needed.
    if (within > f.valid) {
      forget(f);
      return;
    }
    std::memcpy(f.bytes + within, src + (from - offset), static_cast<size_t>(to - from));
    f.valid = std::max<uint32_t>(f.valid, static_cast<uint32_t>(to - pageStart));
  };
  if (last - first + 1 > frames_.size()) {
    for (Frame& f : frames_) {
      if (f.valid != 0 && f.number >= first && f.number <= last) update(f);
    }
    return;
  }
  for (uint64_t p = first; p <= last; ++p) {
    if (Frame* f = find(p)) update(*f);
  }
}

void PageCache::drop(uint64_t offset, size_t length) {
  if (length == 0 || frames_.empty()) return;
  const uint64_t first = offset / kPageSize;
  const uint64_t last = (offset + length - 1) / kPageSize;
  for (Frame& f : frames_) {
    if (f.valid != 0 && f.number >= first && f.number <= last) forget(f);
  }
}

void PageCache::clear() {
  frames_.clear();
  frames_.shrink_to_fit();
  slabs_.clear();
  slabs_.shrink_to_fit();
  slabEnd_ = 0;
  index_.clear();
  hand_ = 0;
}

}  // namespace Storage
