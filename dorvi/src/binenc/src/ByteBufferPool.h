#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "DORVI/CoreLimits.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace BinaryEncoding {

class Packet;

// A run of bytes: a pooled body buffer (length = what it holds) or the caller's bytes.
struct Segment {
  unsigned char* data;
  uint32_t length;
};

// Fixed-size body buffers shared by all packets and receivers of one protocol. Returned buffers are kept
// for reuse up to kKeptBytes, plus up to kHotSlots single buffers that a packet of one buffer (nearly every
// call) takes and gives back without the lock; beyond that they go back to the heap, so a burst does not stay
// resident.
// Buffers of packets still being received count against the receiving budget (if any). Every packet and
// receiver holds a reference, so the pool outlives them.
//
// Thread: any; taking and returning happen under the pool's lock or through one atomic exchange on a hot slot.
class ByteBufferPool : public Common::IRefCnt {
public:
  // Free buffers kept for reuse at most (at least one buffer is always kept).
  static const size_t kKeptBytes = 4u * 1024u * 1024u;
  static const size_t kHotSlots = 4;
  // Released packets of this pool's protocol kept ready for reuse at most.
  static const size_t kParkedPackets = 8;

  // `receiving` (may be null: no bound) is charged for the buffers of packets being received.
  explicit ByteBufferPool(uint32_t bufferSize, DORVI::ByteBudget* receiving = nullptr);
  ~ByteBufferPool() override;

  uint32_t bufferSize() const { return bufferSize_; }
  // Appends one buffer (length = buffer size) to `segments`.
  void take(std::vector<Segment>& segments);
  // Appends `count` buffers, reused ones first. An empty list without storage gets the storage of a list
  // given back earlier, so a warm pool costs no allocation for segment lists either.
  void take(size_t count, std::vector<Segment>& segments);
  // Returns every segment of `segments` (which must all be pool buffers); `segments` is left empty. A single
  // buffer goes to a hot slot when one is free and the list keeps its storage; otherwise the pool keeps the
  // list's storage for a later take.
  void giveBack(std::vector<Segment>& segments);

  // A released packet (holding no references) kept for reuse: false when every slot is taken. The pool
  // deletes what is still parked when it ends.
  bool park(Packet* packet);
  // A parked packet, or null.
  Packet* takeParked();

  // For a packet being received: appends one buffer charged to the receiving budget, or raises
  // InternalException when the budget has no room for it. `receivedDone` releases the charge of `count`
  // buffers (the packet is complete or released).
  void takeForReceiving(std::vector<Segment>& segments);
  void receivedDone(size_t count);

  // Buffers that exist now (in use or free) / currently free; for tests and statistics.
  size_t bufferCount() const;
  size_t freeCount() const;

private:
  unsigned char* takeHot();
  bool putHot(unsigned char* buffer);

  const uint32_t bufferSize_;
  std::atomic<unsigned char*> hot_[kHotSlots] = {};
  std::atomic<Packet*> parked_[kParkedPackets] = {};
  const size_t maxFree_;
  Common::SmartPtr<DORVI::ByteBudget> receiving_;
  mutable Common::Lock lock_;
  std::vector<Segment> free_;
  std::vector<std::vector<Segment>> spareLists_;
  size_t live_ = 0;
};

}  // namespace BinaryEncoding
