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
  // Blocks while empty; false once terminated.
  bool pop(Packet& packet);
  void terminate();

private:
  Common::Lock lock_;
  Common::ConditionVariable condition_;
  std::deque<Packet> packets_;
  bool terminated_ = false;
};

}  // namespace DORVI
