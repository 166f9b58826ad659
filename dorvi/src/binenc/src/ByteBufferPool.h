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

// A run of bytes: a pooled body buffer (length = what it holds), a run of pooled buffers in one piece of
// memory, or the caller's bytes.
struct Segment {
  unsigned char* data;
  uint32_t length;
  // Pool buffers the segment's memory spans and is given back as: 1 for a body buffer, more for a run,
  // 0 for the caller's bytes.
  uint32_t buffers = 1;
};

// Appends a segment field by field: a segment built aside and copied in whole is read back wider than it
// was written, which stalls the copy on every packet.
inline void appendSegment(std::vector<Segment>& segments, unsigned char* data, uint32_t length,
                          uint32_t buffers = 1) {
  segments.emplace_back();
  Segment& s = segments.back();
  s.data = data;
  s.length = length;
  s.buffers = buffers;
}

// Fixed-size body buffers shared by all packets and receivers of one protocol, and runs of several such
// buffers in one piece of memory, which an outgoing packet writes a long value into so that it leaves
// without being copied together first. Returned buffers and runs are kept for reuse up to kKeptBytes
// together (runs at most half of it), plus up to kHotSlots single buffers that a packet of one buffer (nearly
// every call) or of a few (a long value) takes and gives back without the lock, and one run that a packet of
// one run takes and gives back the same way; beyond that they go back to the heap, so a burst does not stay
// resident.
// Buffers of packets still being received count against the receiving budget (if any). Every packet and
// receiver holds a reference, so the pool outlives them.
//
// Thread: any; taking and returning happen under the pool's lock or through one atomic exchange on a hot slot.
class ByteBufferPool : public Common::IRefCnt {
public:
  // Every buffer has this many bytes of room in front of its data, where a packet puts its frame header so
  // that header and body leave in one piece.
  static const size_t kHeadroom = 64;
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
  // A run of `buffers` buffers in one piece (with the same headroom in front), a kept one of that size first.
  // Its user may start it up to kRunShift - 1 bytes later (the run has that much more room at its end), so
  // that a long copy into it meets its source at the same place in a cache line; a segment starting there is
  // given back as the run.
  unsigned char* takeRun(uint32_t buffers);
  static const size_t kRunShift = 64;
  // Returns every segment of `segments` (which must all be pool buffers or runs); `segments` is left empty.
  // Single buffers of a list of at most kHotSlots go to hot slots while one is free. A list of one segment, or
  // one whose buffers all went to hot slots, keeps its storage; otherwise the pool keeps the list's storage for
  // a later take.
  void giveBack(std::vector<Segment>& segments);

  // A released packet kept for reuse: false when every slot is taken or the pool is closed. A parked packet
  // keeps its reference on the pool (so parking and reusing cost no count), and `close` breaks that cycle:
  // the protocol closes its pool when it ends, which deletes what is parked and refuses further parking.
  bool park(Packet* packet);
  // A parked packet, or null.
  Packet* takeParked();
  // Also hands the free buffers back to the heap: a closed pool that packets still hold holds only theirs.
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Sanitizer builds make a packet that waits for reuse (parked here or kept by a thread) out of bounds.
  static void markWaiting(Packet* packet);
  static void markInUse(Packet* packet);

  // For a packet being received: appends one buffer charged to the receiving budget, or raises
  // InternalException when the budget has no room for it. `receivedDone` releases the charge of `count`
  // buffers (the packet is complete or released).
  // `spare` (a buffer the packet kept from its earlier life, or null) is used before the pool's.
  void takeForReceiving(std::vector<Segment>& segments, unsigned char*& spare);
  void receivedDone(size_t count);

  // A buffer a packet kept while parked goes back to the pool, or ends with the packet.
  void giveBackOne(unsigned char* buffer);
  static void deleteBuffer(unsigned char* buffer);

  // Buffers that exist now (in use or free, runs counted by the buffers they span); for tests and statistics.
  size_t bufferCount() const;

private:
  unsigned char* newBuffer(uint32_t buffers = 1);
  // Under the lock: keeps a returned buffer or run for reuse, or hands it back to the heap.
  void keepOrDelete(unsigned char* data, uint32_t buffers, bool keep);
  unsigned char* takeHot();
  bool putHot(unsigned char* buffer);
  bool putHotRun(unsigned char* run);
  // The buffers a run spans, kept in its headroom (in front of what a frame header takes).
  static uint32_t buffersOf(unsigned char* data);
  // The start of the buffer or run that `data` (at most kRunShift - 1 bytes into it) lies in.
  static unsigned char* startOf(unsigned char* data);

  const uint32_t bufferSize_;
  std::atomic<unsigned char*> hot_[kHotSlots] = {};
  std::atomic<unsigned char*> hotRun_{nullptr};
  std::atomic<Packet*> parked_[kParkedPackets] = {};
  std::atomic<bool> closed_{false};
  const size_t maxFree_;
  Common::SmartPtr<DORVI::ByteBudget> receiving_;
  mutable Common::Lock lock_;
  std::vector<Segment> free_;
  // Kept runs, oldest first (`buffers` tells their size), and the buffers they span, counted with free_
  // against maxFree_; at most half of it.
  std::vector<Segment> freeRuns_;
  size_t freeRunBuffers_ = 0;
  std::vector<std::vector<Segment>> spareLists_;
  // Buffers that exist, runs counted by the buffers they span.
  size_t live_ = 0;
};

}  // namespace BinaryEncoding
