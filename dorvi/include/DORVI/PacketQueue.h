#pragma once

#include <deque>

#include "DORVI/DispatchInfo.h"
#include "DORVI/Export.h"
#include "DORVI/IDispatchContext.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace DORVI {

class IPacket;

// One received packet on its way through the queues, with the dispatch context of its connection and its
// envelope (empty until the packet handler has read it). Copied by value; the packet itself is released by
// whoever finishes with it. `hold` is dropped with the last copy, once the packet has been handled: its
// connection counts the bytes it has in dispatch by it.
struct DORVI_API Packet {
  IPacket* packet = nullptr;
  Common::SmartPtr<IDispatchContext> context;
  Common::SmartPtr<Common::IRefCnt> hold;
  DispatchInfoHack info;
};

// Unbounded first-in first-out queue between producer and consumer threads. Once terminated it hands out
// nothing more, even when packets are still queued; destruction releases those.
//
// Thread: any; the lock is a leaf, held only while the queue changes.
class DORVI_API PacketQueue {
public:
  PacketQueue();
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  void push(const Packet& packet);
  // Blocks while empty (or while a producer handles an item in its place); false once terminated.
  bool pop(Packet& packet);
  // Ends the waits; then waits until a producer that handles an item in the consumer's place is done.
  void terminate();

  // For a queue with one consumer that calls finished() after each item: true when nothing is queued, the
  // consumer is between items and the queue is not terminated; the caller then handles its item itself,
  // in the consumer's place, and must call endInline(). Until then the consumer takes nothing, so items
  // are still handled one at a time and in the order they were offered.
  bool tryHandleInline();
  void endInline();
  // The consumer is done with the item it popped last.
  void finished();

private:
  Common::Lock lock_;
  Common::ConditionVariable condition_;
  std::deque<Packet> packets_;
  bool terminated_ = false;
  bool consumerBusy_ = false;
  bool inline_ = false;
};

}  // namespace DORVI
