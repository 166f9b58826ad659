#include "PageCache.h"

#include <algorithm>
#include <cstring>

namespace Storage {

namespace {

// Pages read from the file in one call at most (a miss and its read-ahead).
constexpr size_t kLongestRun = 16;

}  // namespace

PageCache::PageCache(size_t bound) : frameLimit_(std::max<size_t>(bound / kPageSize, 4)) {}

PageCache::Frame* PageCache::find(uint64_t number) {
  auto hit = index_.find(number);
  return hit == index_.end() ? nullptr : &frames_[hit->second];
}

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
    frames_.emplace_back();
    frames_.back().bytes.reset(new uint8_t[kPageSize]);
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
  index_[number] = at;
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
      std::memcpy(dst, held->bytes.get() + within, n);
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
    if (page + count > last) {
      for (size_t extra = 0; extra < ahead && count < longest && find(page + count) == nullptr; ++extra) ++count;
    }
    run_.resize(count * kPageSize);
    size_t got = 0;
    if (!fill(page * kPageSize, run_.data(), count * kPageSize, got)) return false;
    ++fills_;
    const uint64_t first = page;
    for (size_t i = 0; i < count && got > i * kPageSize; ++i) {
      const size_t have = std::min(kPageSize, got - i * kPageSize);
      Frame& f = take(first + i);
      std::memcpy(f.bytes.get(), run_.data() + i * kPageSize, have);
      f.valid = static_cast<uint32_t>(have);
      f.referenced = false;
    }
    // Served from the run itself: its pages may not all stay held.
    while (length > 0 && page < first + count) {
      const size_t m = std::min(length, kPageSize - within);
      const size_t base = static_cast<size_t>(page - first) * kPageSize;
      if (got < base + within + m) return false;
      std::memcpy(dst, run_.data() + base + within, m);
      if (Frame* f = find(page)) f->referenced = true;
      advance(m);
    }
  }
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
    std::memcpy(f.bytes.get() + within, src + (from - offset), static_cast<size_t>(to - from));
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
  index_.clear();
  hand_ = 0;
}

}  // namespace Storage
