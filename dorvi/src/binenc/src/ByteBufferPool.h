#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/Lock.h"
#include "common/RefCnt.h"

namespace BinaryEncoding {

// A run of bytes: a pooled body buffer (length = what it holds) or the caller's bytes.
struct Segment {
  unsigned char* data;
  uint32_t length;
};

// Fixed-size body buffers shared by all packets and receivers of one protocol. Buffers are only ever
// added; the pool grows to the largest number in use at one time and frees them when it is destroyed.
// Every packet and receiver holds a reference, so the pool outlives them.
//
// Thread: any; taking and returning happen under the pool's lock, nothing else does.
class ByteBufferPool : public Common::IRefCnt {
public:
  explicit ByteBufferPool(uint32_t bufferSize);

  uint32_t bufferSize() const { return bufferSize_; }
  // Appends one buffer (length = buffer size) to `segments`.
  void take(std::vector<Segment>& segments) { take(1, segments); }
  // Appends `count` buffers, reused ones first. An empty list without storage gets the storage of a list
  // given back earlier, so a warm pool costs no allocation for segment lists either.
  void take(size_t count, std::vector<Segment>& segments);
  // Returns every segment of `segments` (which must all be pool buffers) and keeps the list's storage for
  // a later take; `segments` is left empty.
  void giveBack(std::vector<Segment>& segments);

  // Buffers made so far / currently free; for tests and statistics.
  size_t bufferCount() const;
  size_t freeCount() const;

private:
  const uint32_t bufferSize_;
  mutable Common::Lock lock_;
  std::vector<Segment> free_;
  std::vector<std::vector<Segment>> spareLists_;
  std::vector<std::unique_ptr<unsigned char[]>> owned_;
};

}  // namespace BinaryEncoding
