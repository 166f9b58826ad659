#pragma once

#include <cstdint>
#include <set>
#include <unordered_set>
#include <vector>

#include "Layout.h"

namespace Storage {

template <class T>
class FileDB;

// A free extent of the file.
template <class T>
struct Extent {
  uint32_t length;
  T offset;
};

// One free-list page in memory: entries sorted by length, equal lengths in arrival order.
template <class T>
struct BlockList {
  uint32_t capacity = 0;
  std::vector<Extent<T>> entries;
  T next = 0;
  T pageOffset = 0;
  bool dirty = false;

  // Behind the last entry whose length is not greater.
  void insertSorted(const Extent<T>& e);
  // Index of the first entry of at least size bytes whose offset is not in skip, or -1.
  int bestFit(uint32_t size, const std::unordered_set<T>* skip = nullptr) const;
  // Takes size bytes from entry i: the whole entry when at most 8 bytes would remain, else its front.
  T take(int i, uint32_t size);
  std::vector<uint8_t> encode() const;
};

// The database's free-space list: a root page behind the header with a stack of overflow pages. Bucket pages,
// overflow pages and directory tables come from here; records go through FileDB::AllocateSpace first.
// Owned by its FileDB, used on its thread; the database must outlive it.
template <class T>
class FileManager {
public:
  explicit FileManager(FileDB<T>& db);

  // A new file: the root page with the single entry (3B, B), dirty.
  void initNew();
  // Reads and checks the root page; false (database error set) when it is damaged.
  bool load();
  // Offset of an extent of at least size bytes, 0 when none; with whole and a grown file size becomes the
  // grown amount.
  T Allocate(uint32_t& size, bool whole);
  void Free(uint32_t length, T offset);
  bool TakeLargest(Extent<T>& out);
  bool rootDirty() const { return root_.dirty; }

  // Space freed since the last flush may still be named by what that flush wrote (a slot, the directory, a
  // free-list page); until the next flush has written the structures that no longer name it, it is kept in the
  // lists but not handed out, so that the file as the last flush left it stays whole.
  void noteAllocated(T offset) {
    if (offset < flushedSize_) fresh_.insert(offset);
  }
  // An extent that written structures may name is given up: from a record, a bucket page, a directory table or
  // a free-list page.
  void noteReleased(T offset) {
    if (offset < flushedSize_ && fresh_.erase(offset) == 0) pending_.insert(offset);
  }
  // Whether the extent at offset was taken after the last flush (no written structure names it).
  bool fresh(T offset) const { return offset >= flushedSize_ || fresh_.count(offset) != 0; }
  const std::unordered_set<T>& pending() const { return pending_; }
  // Every structure is written as it is in memory; the file ends at fileSize.
  void flushed(T fileSize) {
    fresh_.clear();
    pending_.clear();
    flushedSize_ = fileSize;
  }
  // Writes the root page when dirty.
  bool flush();
  // Before the pages that now use space the written root page still offers: writes the root page as it was
  // written last, less the extents taken from it since (and with its chain as written), so that no page names
  // space a written list offers. Extents given up since reach the page at flush(), after the pages that named
  // them. Nothing is written when nothing was taken.
  bool writeTaken();
  BlockList<T>& root() { return root_; }

private:
  void mergeOverflow();
  void spillPage();
  bool decodePage(const std::vector<uint8_t>& bytes, uint32_t capacity, BlockList<T>& page) const;

  FileDB<T>& db_;
  BlockList<T> root_;
  std::set<T> merged_;  // overflow pages already merged back: a chain that loops is cut
  T flushedSize_ = 0;  // the file's end at the last flush: space beyond it is named by nothing written
  std::set<std::pair<T, uint32_t>> writtenRoot_;  // the root page's entries as last written (offset, length)
  T writtenNext_ = 0;
  std::unordered_set<T> fresh_;    // extents taken since the last flush, below flushedSize_
  std::unordered_set<T> pending_;  // extents given up since the last flush that written structures may name
};

}  // namespace Storage
