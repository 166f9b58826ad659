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
  Common::AutoLock guard(lock_);
  packets_.push_back(packet);
  condition_.Signal();
}

bool PacketQueue::pop(Packet& packet) {
  LOG4CXX_TRACE(logger, "pop");
  Common::AutoLock guard(lock_);
  while (packets_.empty() && !terminated_) condition_.Wait();
  if (terminated_) return false;
  packet = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

void PacketQueue::terminate() {
  LOG4CXX_TRACE(logger, "terminate");
  Common::AutoLock guard(lock_);
  terminated_ = true;
  condition_.Broadcast();
}

}  // namespace DORVI
