#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "DORVI/DispatchInfo.h"
#include "DORVI/Export.h"
#include "DORVI/IDispatchContext.h"
#include "common/Lock.h"
#include "common/RefCnt.h"
#include "common/SpinWait.h"
#include "common/WakeFlag.h"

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
// Thread: any; the lock is held only while the queue changes, and around the wake-up of an away consumer
// (see beginAway).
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
  // Consumers waiting for an item now (sleeping, spinning or away); for tests and statistics.
  size_t waitingConsumers();
  // A consumer that finds the queue empty spins up to `budget` for the next item before it sleeps (one
  // consumer at a time): an item pushed meanwhile wakes nobody. Zero (the default) sleeps at once. Set
  // before the consumers start.
  void spinWhenEmpty(std::chrono::microseconds budget) { spin_ = budget; }

  // A consumer that waits for its next item elsewhere (reading the input of a connection, which may bring
  // it) is away from beginAway to endAway, both on its own thread. Meanwhile an item it pushes itself is
  // its own to take (nobody else is woken for it), and an item that others push with no idle consumer to
  // take it calls `wake` (under the queue's lock; it must take no lock that is held around a push) so that
  // the away consumer comes back for it. terminate calls `wake` too.
  // endAway tells whether the consumer pushed an item meanwhile.
  void beginAway(std::function<void()> wake);
  bool endAway();
  // Whether pop would return at once now (an item is queued, or the queue ended); without the lock.
  bool readyToPop() const {
    return available_.load(std::memory_order_acquire) > 0 || ended_.load(std::memory_order_acquire);
  }

private:
  // One waiting consumer. Kept by the queue until it goes, so a producer may raise it after unlocking.
  // It sleeps on a flag of its own, not on a condition of the lock: woken, it takes the lock as any
  // thread does, and its release costs no wake-up call.
  struct Waiter {
    Common::WakeFlag flag;
    bool woken = false;  // lock held
  };
  // Lock held: wakes the consumer that went idle last (its thread and caches are the warmest); the
  // caller signals it after unlocking. Null when none waits.
  Waiter* wakeOne();
  // Lock held.
  void forget(Waiter* waiter);
  // Lock held: wakes the consumer away most recently, other than the calling thread.
  void wakeAway();
  struct Away {
    std::function<void()> wake;
    std::thread::id thread;
  };

  Common::Lock lock_;
  Common::ConditionVariable condition_;
  // Waiting consumers, the most recent last; spare entries for consumers that wait again.
  std::vector<Waiter*> idle_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<Waiter*> spare_;
  std::deque<Packet> packets_;
  bool terminated_ = false;
  bool consumerBusy_ = false;
  bool inline_ = false;
  std::chrono::microseconds spin_{0};
  Common::SpinWait spinWait_{1};
  // Consumers spinning now; a push wakes a sleeping one only for items beyond them.
  size_t spinning_ = 0;
  // Consumers away, the most recent last.
  std::vector<Away> away_;
  // What a spinning consumer looks at without the lock: the items queued, and whether the queue ended.
  std::atomic<size_t> available_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace DORVI
