#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DORVI/CoreLimits.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace BinaryEncoding {

// A run of bytes: a pooled body buffer (length = what it holds) or the caller's bytes.
struct Segment {
  unsigned char* data;
  uint32_t length;
};

// Fixed-size body buffers shared by all packets and receivers of one protocol. Returned buffers are kept
// for reuse up to kKeptBytes; beyond that they go back to the heap, so a burst does not stay resident.
// Buffers of packets still being received count against the receiving budget (if any). Every packet and
// receiver holds a reference, so the pool outlives them.
//
// Thread: any; taking and returning happen under the pool's lock, nothing else does.
class ByteBufferPool : public Common::IRefCnt {
public:
  // Free buffers kept for reuse at most (at least one buffer is always kept).
  static const size_t kKeptBytes = 4u * 1024u * 1024u;

  // `receiving` (may be null: no bound) is charged for the buffers of packets being received.
  explicit ByteBufferPool(uint32_t bufferSize, DORVI::ByteBudget* receiving = nullptr);
  ~ByteBufferPool() override;

  uint32_t bufferSize() const { return bufferSize_; }
  // Appends one buffer (length = buffer size) to `segments`.
  void take(std::vector<Segment>& segments) { take(1, segments); }
  // Appends `count` buffers, reused ones first. An empty list without storage gets the storage of a list
  // given back earlier, so a warm pool costs no allocation for segment lists either.
  void take(size_t count, std::vector<Segment>& segments);
  // Returns every segment of `segments` (which must all be pool buffers) and keeps the list's storage for
  // a later take; `segments` is left empty.
  void giveBack(std::vector<Segment>& segments);

  // For a packet being received: appends one buffer charged to the receiving budget, or raises
  // InternalException when the budget has no room for it. `receivedDone` releases the charge of `count`
  // buffers (the packet is complete or released).
  void takeForReceiving(std::vector<Segment>& segments);
  void receivedDone(size_t count);

  // Buffers that exist now (in use or free) / currently free; for tests and statistics.
  size_t bufferCount() const;
  size_t freeCount() const;

private:
  const uint32_t bufferSize_;
  const size_t maxFree_;
  Common::SmartPtr<DORVI::ByteBudget> receiving_;
  mutable Common::Lock lock_;
  std::vector<Segment> free_;
  std::vector<std::vector<Segment>> spareLists_;
  size_t live_ = 0;
};

}  // namespace BinaryEncoding
