#pragma once

// A read-only view of a range of a file, mapped into memory, that the file being cut short (by any process)
// or a read error of the disk cannot crash. An access to a page the file no longer has raises SIGBUS; this
// layer's handler, installed with the first view and passing every other SIGBUS on to the handling it found
// (the default one ends the process as before), then gives the whole view zero-filled pages and marks it lost:
// what was read from it since the caller last asked may be zeros and is to be read again another way.
//
// Ownership: the object owns its mapping, unmapped by reset() or the destructor; pointers into it are good
// until then. The handler stays installed for the life of the process.
// Thread: one at a time per object; objects on different threads are independent.
// Failure: map() returns false when no view can be had (nothing of the file in the range, mmap refused, too
// many views at once, or another SIGBUS handler took the place of ours, which would not spare the process),
// and populate() when the pages could not be read in; the caller then reads the file itself.

#include <cstddef>
#include <cstdint>

namespace Platform {

class MappedFileRange {
public:
  MappedFileRange() = default;
  ~MappedFileRange() { reset(); }
  MappedFileRange(const MappedFileRange&) = delete;
  MappedFileRange& operator=(const MappedFileRange&) = delete;

  // Maps [offset, offset + length) of fd, cut to the file's size now; false when nothing of it can be mapped.
  bool map(int fd, uint64_t offset, uint64_t length);
  // Reads the pages of [offset, offset + length) (file offsets within the view) in, from the disk where the
  // system holds them not, in one call: an access then finds them without a fault of its own. False when the
  // file no longer has them or reading them failed.
  bool populate(uint64_t offset, uint64_t length);
  bool mapped() const { return base_ != nullptr; }
  // File offsets of the view: every byte in [begin(), end()) may be read through at().
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }
  const uint8_t* at(uint64_t offset) const { return base_ + (offset - mapBegin_); }
  // Whether an access since the view was made met a page the file no longer has.
  bool lost() const;
  void reset();

private:
  uint8_t* base_ = nullptr;
  size_t mapLength_ = 0;
  uint64_t mapBegin_ = 0;  // the file offset at base_, a page boundary
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  int view_ = -1;  // its entry in the table the handler looks in
};

}  // namespace Platform
