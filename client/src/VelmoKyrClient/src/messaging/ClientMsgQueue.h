#pragma once

// The process's store of messages the server delivered, until a taker removes them. Takers choose by flag
// bits (include: all present, exclude: all absent) and by the queue the message was addressed to, and may
// wait for one. The client listener is the only producer.
//
// Lock: one recursive mutex guards the list and the priority count; nothing outside the queue is called
// while it is held except the logger. hasPriorityMessages reads the atomic count without it, for the
// modelling system's interrupt handler.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "velmokyr/messaging/Records.h"

namespace velmokyr {
namespace client {

// One received message as the queue keeps it.
struct ClientMsgInfo {
  explicit ClientMsgInfo(const velmokyr::messaging::KYRMessageData& received);

  velmokyr::messaging::KYRMessageData message;
  int64_t receiveTime;  // seconds since 1970-01-01 UTC, system clock, when received
  int cause = -1;       // why it is being executed; set by the message processor
  int result = 0;       // outcome of executing it
};

class ClientMsgQueue {
public:
  static constexpr int kFlagPriority = 2;
  static constexpr int kFlagWaitingExportsOnly = 4;
  // The dispatch thread's look for work waits this long at most.
  static constexpr int kWaitForMessageMs = 200;

  // The most messages held at once: a peer flooding the client's queues cannot take all its memory.
  static constexpr size_t kMaxPending = 10000;

  explicit ClientMsgQueue(size_t maxPending = kMaxPending) : maxPending_(maxPending) {}
  ~ClientMsgQueue();
  ClientMsgQueue(const ClientMsgQueue&) = delete;
  ClientMsgQueue& operator=(const ClientMsgQueue&) = delete;

  // False, with an ERROR entry naming the message, when the queue is full: the message is not taken, so
  // no receipt goes out for it and the server keeps it unread.
  bool enqueue(std::unique_ptr<ClientMsgInfo> message);
  // The first matching message in arrival order, removed, or null when none matched in time or the queue
  // was closed first. timeoutMs -1 waits until a match or the close; 0 and any other negative value look
  // once.
  std::unique_ptr<ClientMsgInfo> dequeue(int include, int exclude, const wchar_t* queueId, int timeoutMs);
  // Whether a message without flag 4 (from any queue) is pending or arrives within kWaitForMessageMs.
  bool waitForMessage();
  // Wakes every waiter for good: the instance ends, and a waiter without a time limit would otherwise keep
  // the model's thread (and the instance it holds) forever. Messages still pending stay takeable.
  void close();
  bool closed();
  bool hasPriorityMessages() const { return priorityCount_.load() != 0; }
  bool empty();
  size_t size();

private:
  // With mutex_ held: index of the first match, or -1.
  long findMessageInQueue(int include, int exclude, const wchar_t* queueId);
  std::unique_ptr<ClientMsgInfo> take(long index);

  const size_t maxPending_;
  std::vector<std::unique_ptr<ClientMsgInfo>> pending_;
  std::atomic<int> priorityCount_{0};
  bool closed_ = false;
  std::recursive_mutex mutex_;
  std::condition_variable_any signal_;
};

}  // namespace client
}  // namespace velmokyr
