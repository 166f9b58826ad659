#pragma once

#include <cstdint>
#include <set>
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
  // Index of the first entry of at least size bytes, or -1.
  int bestFit(uint32_t size) const;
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
  // Writes the root page when dirty.
  bool flush();
  BlockList<T>& root() { return root_; }

private:
  void mergeOverflow();
  void spillPage();
  bool decodePage(const std::vector<uint8_t>& bytes, uint32_t capacity, BlockList<T>& page) const;

  FileDB<T>& db_;
  BlockList<T> root_;
  std::set<T> merged_;  // overflow pages already merged back: a chain that loops is cut
};

}  // namespace Storage
