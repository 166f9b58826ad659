/*
 * Keeps the file's free space as a root list of extents sorted by length. Allocate takes the
 * shortest extent that fits and is not in pending_, or grows the file by whole blocks; Free puts
 * extents back. A nearly full root page pushes about half its entries onto a stack of overflow
 * pages, and a sparse one pops the top page again. writtenRoot_ and writtenNext_ mirror the root
 * page on disk, so that writeTaken can withdraw taken extents before flush publishes the whole
 * list.
 */
#include "FileManager.h"

#include <algorithm>

#include "storage/filedb/FileDB.h"

namespace Storage {

template <class T>
void BlockList<T>::insertSorted(const Extent<T>& e) {
  auto at = std::upper_bound(entries.begin(), entries.end(), e.length,
                             [](uint32_t len, const Extent<T>& x) { return len < x.length; });
  entries.insert(at, e);
}

template <class T>
int BlockList<T>::bestFit(uint32_t size, const std::unordered_set<T>* skip) const {
  // Since the list is sorted, everything from here on is long enough, so stepping past skipped
  // offsets still yields the shortest usable extent. With lengths 50, 60 and 500, a size of 55
  // gives index 1.
  auto at = std::lower_bound(entries.begin(), entries.end(), size,
                             [](const Extent<T>& x, uint32_t len) { return x.length < len; });
  if (skip != nullptr && !skip->empty()) {
    while (at != entries.end() && skip->count(at->offset) != 0) ++at;
  }
  return at == entries.end() ? -1 : static_cast<int>(at - entries.begin());
}

template <class T>
T BlockList<T>::take(int i, uint32_t size) {
  Extent<T> e = entries[static_cast<size_t>(i)];
  entries.erase(entries.begin() + i);
  // The unsigned subtraction needs an entry of at least size bytes, which bestFit ensures. For
  // size 100, an entry of 108 goes whole, while one of 109 leaves 9 bytes at offset + 100.
  if (e.length - size > 8) {
    const Extent<T> rest{e.length - size, static_cast<T>(e.offset + size)};
    // The remainder is shorter, so its place lies at or before the taken one.
    auto end = entries.begin() + i;
    auto at = std::upper_bound(entries.begin(), end, rest.length,
                               [](uint32_t len, const Extent<T>& x) { return len < x.length; });
    entries.insert(at, rest);
  }
  dirty = true;
  return e.offset;
}

template <class T>
std::vector<uint8_t> BlockList<T>::encode() const {
  using L = Layout<T>;
  std::vector<uint8_t> out(L::kPageHeaderSize + static_cast<size_t>(capacity) * L::kEntrySize, 0);
  Codec::put32(&out[0], capacity);
  Codec::put32(&out[4], static_cast<uint32_t>(entries.size()));
  Codec::putOffset<T>(&out[L::kPageNext], next);
  for (size_t i = 0; i < entries.size() && i < capacity; ++i) {
    uint8_t* p = &out[L::kPageHeaderSize + i * L::kEntrySize];
    Codec::put32(p, entries[i].length);
    Codec::putOffset<T>(p + L::kEntryOffset, entries[i].offset);
  }
  return out;
}

template <class T>
FileManager<T>::FileManager(FileDB<T>& db) : db_(db) {
  root_.capacity = rootCapacity<T>(db.blockSize_);
  root_.pageOffset = Layout<T>::kHeaderSize;
}

template <class T>
void FileManager<T>::initNew() {
  // With a flushed size of 0 every offset counts as fresh, so nothing released in a new file has
  // to wait in pending_.
  flushed(0);
  const uint32_t b = db_.blockSize_;
  root_.entries.assign(1, Extent<T>{3 * b, static_cast<T>(b)});
  root_.next = 0;
  root_.dirty = true;
}

template <class T>
bool FileManager<T>::decodePage(const std::vector<uint8_t>& bytes, uint32_t capacity, BlockList<T>& page) const {
  using L = Layout<T>;
  const Codec codec{db_.otherByteOrder_};
  const uint32_t storedCapacity = codec.get32(&bytes[0]);
  const uint32_t count = codec.get32(&bytes[4]);
  // The count is checked before the loop, which would otherwise read past the end of bytes.
  if (storedCapacity != capacity || count > capacity) return false;
  page.capacity = capacity;
  page.next = codec.getOffset<T>(&bytes[L::kPageNext]);
  if (page.next != 0 && !db_.validExtent(page.next, overflowPageBytes<T>(db_.blockSize_))) return false;
  page.entries.clear();
  page.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = &bytes[L::kPageHeaderSize + static_cast<size_t>(i) * L::kEntrySize];
    const Extent<T> e{codec.get32(p), codec.getOffset<T>(p + L::kEntryOffset)};
    if (e.length == 0 || !db_.validExtent(e.offset, e.length)) return false;
    // bestFit and insertSorted search by halves, so an unsorted page is refused rather than
    // searched wrongly.
    if (!page.entries.empty() && page.entries.back().length > e.length) return false;
    page.entries.push_back(e);
  }
  return true;
}

template <class T>
bool FileManager<T>::load() {
  using L = Layout<T>;
  std::vector<uint8_t> bytes(L::kPageHeaderSize + static_cast<size_t>(root_.capacity) * L::kEntrySize);
  if (!db_.rawRead(root_.pageOffset, bytes.data(), bytes.size())) {
    db_.setError(kDbReadError);
    return false;
  }
  if (!decodePage(bytes, root_.capacity, root_)) {
    db_.setError(kDbNoSuchFile);
    return false;
  }
  root_.dirty = false;
  // Everything below the current end of the file now counts as written: an extent released from
  // here on becomes pending unless it was allocated since.
  flushed(db_.fileSize_);
  for (const Extent<T>& e : root_.entries) writtenRoot_.emplace(e.offset, e.length);
  writtenNext_ = root_.next;
  return true;
}

template <class T>
void FileManager<T>::mergeOverflow() {
  // A root page under 40% full plus an overflow page of at most half its capacity cannot overfill
  // it. With capacity 506 the merge starts at 201 entries or fewer, giving at most 454.
  if (root_.entries.size() >= (4 * root_.capacity) / 10 || root_.next == 0) return;
  const T at = root_.next;
  const uint32_t pageBytes = overflowPageBytes<T>(db_.blockSize_);
  std::vector<uint8_t> bytes(pageBytes);
  BlockList<T> page;
  if (merged_.count(at) != 0 || !db_.rawRead(at, bytes.data(), bytes.size()) ||
      !decodePage(bytes, root_.capacity / 2, page)) {
    // A damaged or looping chain: its extents are lost to the list, which stays sound.
    root_.next = 0;
    root_.dirty = true;
    return;
  }
  merged_.insert(at);
  // Until the root page that no longer names the overflow page is written, that page still offers its extents.
  for (const Extent<T>& e : page.entries) noteReleased(e.offset);
  std::vector<Extent<T>> all;
  all.reserve(root_.entries.size() + page.entries.size());
  auto a = page.entries.begin();
  auto b = root_.entries.begin();
  while (a != page.entries.end() || b != root_.entries.end()) {
    // An ordinary merge of two sorted lists; on equal lengths the overflow page's entry goes
    // first.
    if (b == root_.entries.end() || (a != page.entries.end() && a->length <= b->length)) {
      all.push_back(*a++);
    } else {
      all.push_back(*b++);
    }
  }
  root_.entries.swap(all);
  root_.next = page.next;
  root_.dirty = true;
  // The root page on disk still names this overflow page, so its space is marked before Free lists
  // it and is not reused too early.
  noteReleased(at);
  Free(pageBytes, at);
}

template <class T>
void FileManager<T>::spillPage() {
  using L = Layout<T>;
  const uint32_t n = root_.capacity / 2;
  if (n < 2) return;
  uint32_t size = n * L::kEntrySize + L::kPageHeaderSize;
  const uint32_t pageBytes = size;
  // Passing whole keeps Allocate from merging a page back or calling Free, which could enter
  // spillPage again while the root list is still full.
  const T at = Allocate(size, true);
  if (at == 0) return;
  BlockList<T> page;
  page.capacity = n;
  page.next = root_.next;
  std::vector<Extent<T>> keep;
  const size_t count = root_.entries.size();
  // Alternate entries move out, so both lists stay sorted and keep a mix of short and long
  // extents. With n = 253 and 505 entries, 252 move and 253 stay.
  for (size_t i = 0; i + 2 < 2 * n && i < count; i += 2) page.entries.push_back(root_.entries[i]);
  for (size_t i = 1; i + 1 < 2 * n && i < count; i += 2) keep.push_back(root_.entries[i]);
  for (size_t i = 2 * n - 2; i < count; ++i) keep.push_back(root_.entries[i]);
  const std::vector<uint8_t> bytes = page.encode();
  // The overflow page is written before root_ names it; if that fails, the root list keeps its
  // entries.
  if (!db_.rawWrite(at, bytes.data(), bytes.size())) {
    db_.damaged_ = true;
    return;
  }
  root_.entries.swap(keep);
  root_.next = at;
  root_.dirty = true;
  if (size > pageBytes) Free(size - pageBytes, static_cast<T>(at + pageBytes));
}

template <class T>
T FileManager<T>::Allocate(uint32_t& size, bool whole) {
  if (!whole) mergeOverflow();
  const int i = root_.bestFit(size, &pending_);
  if (i >= 0) {
    const T at = root_.take(i, size);
    db_.free_ -= size;
    db_.used_ += size;
    noteAllocated(at);
    return at;
  }
  const uint32_t b = db_.blockSize_;
  // Rounds up to whole blocks, at least one: 5000 bytes with 4096-byte blocks grow the file by
  // 8192.
  const uint64_t grown64 = std::max<uint64_t>(b, (static_cast<uint64_t>(size) + b - 1) / b * b);
  if (grown64 > 0xFFFFFFFFull) return 0;
  const uint32_t grown = static_cast<uint32_t>(grown64);
  const T at = db_.Grow(grown);
  if (at == 0) return 0;
  // Without whole, the tail counts as used until Free moves it over. For 5000 of 8192 bytes, the
  // steps from here to the return add 5000 to used_ and 3192 to free_.
  db_.used_ += grown;
  db_.used_ -= size;
  db_.free_ += size;
  if (!whole) {
    Free(grown - size, static_cast<T>(at + size));
  } else {
    size = grown;
  }
  db_.free_ -= size;
  db_.used_ += size;
  return at;
}

template <class T>
void FileManager<T>::Free(uint32_t length, T offset) {
  // Spilling comes before the insertion, while one place is still left. Free does not mark the
  // extent as pending: a caller whose extent may be named by written pages also calls
  // noteReleased.
  if (root_.entries.size() + 1 >= root_.capacity) spillPage();
  if (length == 0) return;
  // A full root page that could not spill drops the extent: the space comes back at reorganisation.
  if (root_.entries.size() >= root_.capacity) return;
  root_.insertSorted(Extent<T>{length, offset});
  root_.dirty = true;
  db_.used_ -= length;
  db_.free_ += length;
}

template <class T>
bool FileManager<T>::TakeLargest(Extent<T>& out) {
  // Lends only while the root page is due to be written anyway. The counters stay as they are,
  // since the extent remains free space in the caller's list.
  if (!root_.dirty || root_.entries.empty()) return false;
  out = root_.entries.back();
  root_.entries.pop_back();
  return true;
}

template <class T>
bool FileManager<T>::flush() {
  if (!root_.dirty) return true;
  const std::vector<uint8_t> bytes = root_.encode();
  if (!db_.rawWrite(root_.pageOffset, bytes.data(), bytes.size())) return false;
  root_.dirty = false;
  writtenRoot_.clear();
  for (const Extent<T>& e : root_.entries) writtenRoot_.emplace(e.offset, e.length);
  writtenNext_ = root_.next;
  return true;
}

template <class T>
bool FileManager<T>::writeTaken() {
  if (!root_.dirty) return true;
  BlockList<T> kept;
  kept.capacity = root_.capacity;
  kept.next = writtenNext_;
  for (const Extent<T>& e : root_.entries) {
    // Offset and length must both match, so a split extent disappears whole: after 100 bytes are
    // taken from 400, the remaining 300 reach the disk only at flush().
    if (writtenRoot_.count({e.offset, e.length}) != 0) kept.entries.push_back(e);
  }
  // kept holds only written entries, so equal sizes mean that none was taken.
  if (kept.entries.size() == writtenRoot_.size()) return true;
  const std::vector<uint8_t> bytes = kept.encode();
  if (!db_.rawWrite(root_.pageOffset, bytes.data(), bytes.size())) return false;
  writtenRoot_.clear();
  for (const Extent<T>& e : kept.entries) writtenRoot_.emplace(e.offset, e.length);
  return true;
}

// The template bodies live in this source file, so other sources can link only against the offset
// types instantiated here.
template struct BlockList<uint32_t>;
template struct BlockList<uint64_t>;
template class FileManager<uint32_t>;
template class FileManager<uint64_t>;

}  // namespace Storage
