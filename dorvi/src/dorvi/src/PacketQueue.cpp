#include "DORVI/PacketQueue.h"

#include <log4cxx/logger.h>

#include "DORVI/IPacket.h"

namespace DORVI {

namespace {
log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DORVI.Core.PacketQueue");
}  // namespace

PacketQueue::PacketQueue() : condition_(&lock_) {}

PacketQueue::~PacketQueue() {
  for (Packet& p : packets_)
    if (p.packet) p.packet->release();
}

void PacketQueue::push(const Packet& packet) {
  LOG4CXX_TRACE(logger, "push");
  {
    Common::AutoLock guard(lock_);
    packets_.push_back(packet);
  }
  // Woken after the lock is free, the consumer does not block on it at once.
  condition_.Signal();
}

bool PacketQueue::pop(Packet& packet) {
  LOG4CXX_TRACE(logger, "pop");
  Common::AutoLock guard(lock_);
  consumerBusy_ = false;
  while ((packets_.empty() || inline_) && !terminated_) condition_.Wait();
  if (terminated_) return false;
  packet = std::move(packets_.front());
  packets_.pop_front();
  consumerBusy_ = true;
  return true;
}

void PacketQueue::terminate() {
  LOG4CXX_TRACE(logger, "terminate");
  Common::AutoLock guard(lock_);
  terminated_ = true;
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
  bool wake = false;
  {
    Common::AutoLock guard(lock_);
    inline_ = false;
    wake = !packets_.empty() || terminated_;
  }
  // The consumer (or a terminating thread) may have waited for the item handled here.
  if (wake) condition_.Broadcast();
}

void PacketQueue::finished() {
  Common::AutoLock guard(lock_);
  consumerBusy_ = false;
}

}  // namespace DORVI
