#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

// What one core lets its peers make it hold. Given when the core is made (ICore::createInstance); not part
// of the configuration document. Every field must be at least 1.
struct DORVI_API CoreLimits {
  // The largest packet a peer may send: a binary frame with its header, or one JSON document. A longer
  // one ends its connection before anything is kept for it.
  uint32_t maxPacketSize = 64u * 1024u * 1024u;
  // Bytes of packets still being received over all connections of the core (binary bodies, JSON
  // documents). A connection whose packet would pass it ends.
  size_t maxReceivingBytes = 256u * 1024u * 1024u;
  // Bytes queued on one connection for sending (answers the peer has not taken yet, requests). Past it the
  // connection stops reading the peer's packets until the queue falls below it again; should the answers
  // to calls already read take the queue past four times the bound, the connection ends.
  size_t maxSendQueueBytes = 16u * 1024u * 1024u;
  // Bytes of one connection's received packets waiting for or running in dispatch. Past it the
  // connection stops reading until dispatch has caught up below it.
  size_t maxDispatchBytes = 16u * 1024u * 1024u;
};

// A count of bytes held against a limit, shared by everyone who takes from it.
// Thread: any; lock-free.
class DORVI_API ByteBudget : public virtual Common::IRefCnt {
public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Takes `bytes` unless that would pass the limit.
  bool tryTake(size_t bytes) {
    size_t held = held_.load();
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void giveBack(size_t bytes) { held_ -= bytes; }
  size_t held() const { return held_.load(); }
  size_t limit() const { return limit_; }

private:
  ~ByteBudget() override = default;
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace DORVI
