#include "DORVI/PacketQueue.h"

#include <log4cxx/logger.h>

#include "DORVI/IPacket.h"

namespace DORVI {

namespace {
log4cxx::LoggerPtr packetQueueLogger = log4cxx::Logger::getLogger("DORVI.Core.PacketQueue");
// The queue the calling thread is away from, if any.
thread_local const PacketQueue* awayFrom = nullptr;
// Items the calling thread pushed to the queue it is away from, since beginAway.
thread_local size_t awayPushes = 0;
}  // namespace

PacketQueue::PacketQueue() : condition_(&lock_) {}

PacketQueue::~PacketQueue() {
  for (Packet& p : packets_)
    if (p.packet) p.packet->release();
}

void PacketQueue::push(const Packet& packet) {
  LOG4CXX_TRACE(packetQueueLogger, "push");
  Waiter* waiter = nullptr;
  {
    Common::AutoLock guard(lock_);
    packets_.push_back(packet);
    available_.store(packets_.size(), std::memory_order_release);
    // An away consumer's own item is the one it takes next.
    if (awayFrom == this) ++awayPushes;
    const size_t lookers = spinning_ + (awayFrom == this ? 1 : 0);
    if (!inline_ && packets_.size() > lookers) {
      waiter = wakeOne();
      // Nobody idle: an away consumer comes back for it (not the pusher itself, which comes anyway).
      if (waiter == nullptr) wakeAway();
    }
  }
  // Woken after the lock is free, the consumer does not block on it at once.
  if (waiter != nullptr) waiter->flag.raise();
}

PacketQueue::Waiter* PacketQueue::wakeOne() {
  if (idle_.empty()) return nullptr;
  Waiter* waiter = idle_.back();
  idle_.pop_back();
  waiter->woken = true;
  return waiter;
}

void PacketQueue::wakeAway() {
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = away_.rbegin(); it != away_.rend(); ++it) {
    if (it->thread != self) {
      it->wake();
      return;
    }
  }
}

void PacketQueue::forget(Waiter* waiter) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (*it == waiter) {
      idle_.erase(it);
      return;
    }
  }
}

bool PacketQueue::pop(Packet& packet) {
  LOG4CXX_TRACE(packetQueueLogger, "pop");
  Common::AutoLock guard(lock_);
  consumerBusy_ = false;
  Waiter* waiter = nullptr;
  bool spun = false;
  // Each waiting consumer has its own flag, so that a new item wakes the one that went idle last
  // rather than whichever the system picks: one warm thread serves a sequence of calls.
  while ((packets_.empty() || inline_) && !terminated_) {
    if (!spun && spin_.count() > 0) {
      // Once per pop: a consumer woken for nothing sleeps again at once.
      spun = true;
      ++spinning_;
      lock_.Release();
      spinWait_.spinUntil(
          [this] { return available_.load(std::memory_order_acquire) > 0 || ended_.load(std::memory_order_acquire); },
          spin_);
      lock_.Acquire();
      --spinning_;
      continue;
    }
    if (waiter == nullptr) {
      if (spare_.empty()) {
        waiters_.emplace_back(new Waiter);
        spare_.push_back(waiters_.back().get());
      }
      waiter = spare_.back();
      spare_.pop_back();
    }
    waiter->woken = false;
    waiter->flag.reset();
    idle_.push_back(waiter);
    // Raised once, by whoever takes it off the idle list (a producer, a stand-in ending) or by terminate.
    lock_.Release();
    waiter->flag.wait();
    lock_.Acquire();
    if (!waiter->woken) forget(waiter);
  }
  if (waiter != nullptr) spare_.push_back(waiter);
  if (terminated_) return false;
  packet = std::move(packets_.front());
  packets_.pop_front();
  available_.store(packets_.size(), std::memory_order_release);
  consumerBusy_ = true;
  return true;
}

void PacketQueue::terminate() {
  LOG4CXX_TRACE(packetQueueLogger, "terminate");
  Common::AutoLock guard(lock_);
  terminated_ = true;
  ended_ = true;
  for (Waiter* waiter : idle_) waiter->flag.raise();
  idle_.clear();
  for (Away& away : away_) away.wake();
  condition_.Broadcast();
  while (inline_) condition_.Wait();
}

bool PacketQueue::tryHandleInline() {
  Common::AutoLock guard(lock_);
  if (terminated_ || inline_ || consumerBusy_ || !packets_.empty()) return false;
  inline_ = true;
  return true;
}

void PacketQueue::endInline() {
  Waiter* waiter = nullptr;
  bool terminating = false;
  {
    Common::AutoLock guard(lock_);
    inline_ = false;
    if (!packets_.empty()) waiter = wakeOne();
    terminating = terminated_;
  }
  // A consumer may have waited for the item handled here, a terminating thread for its end.
  if (waiter != nullptr) waiter->flag.raise();
  if (terminating) condition_.Broadcast();
}

void PacketQueue::finished() {
  Common::AutoLock guard(lock_);
  consumerBusy_ = false;
}

void PacketQueue::beginAway(std::function<void()> wake) {
  Common::AutoLock guard(lock_);
  away_.push_back(Away{std::move(wake), std::this_thread::get_id()});
  awayFrom = this;
  awayPushes = 0;
}

bool PacketQueue::endAway() {
  // Destroyed after the lock is released: what it holds may go with it.
  std::function<void()> gone;
  {
    Common::AutoLock guard(lock_);
    if (awayFrom != this) return false;
    awayFrom = nullptr;
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = away_.begin(); it != away_.end(); ++it) {
      if (it->thread == self) {
        gone = std::move(it->wake);
        away_.erase(it);
        break;
      }
    }
  }
  return awayPushes > 0;
}

size_t PacketQueue::waitingConsumers() {
  Common::AutoLock guard(lock_);
  return idle_.size() + spinning_ + away_.size();
}

}  // namespace DORVI
