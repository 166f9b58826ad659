#pragma once

// The rate-limited sender of one message connection: submitted messages leave in order, at most one per
// interval (1000 ms / the rate, measured on the steady clock from the end of one attempt to the start of
// the next); a message with flag 8 replaces the pending ones with flag 8 and never waits.
//
// The sender takes the ticket and hands the message to the connection outside the queue's lock, so a
// ticket renewal (a remote call) never holds up submitters or a stop. Waits are bounded: a submitter waits
// for its own message at most kSubmitWait, and is woken with failure when the queue is closed; a draining
// stop waits at most kDrainWait. Messages still pending when the queue is closed are logged with their ids,
// unless the owner takes the flag-8 ones over to the next connection's queue: their submitters were told
// they went, so they are handed on rather than dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/Connection.h"

namespace velmokyr {
namespace client {

class OutgoingMsgQueue {
public:
  using TicketSource = std::function<velmokyr::authentication::KYRTicket()>;
  static constexpr int kFlagReplaces = 8;
  static constexpr uint64_t kDefaultLimit = 3;
  static constexpr uint64_t kMaxQueueSizeBound = 100;
  static constexpr uint64_t kMaxMessagesPerSecondBound = 20;
  static constexpr std::chrono::milliseconds kSubmitWait{120000};
  static constexpr std::chrono::milliseconds kDrainWait{30000};

  explicit OutgoingMsgQueue(TicketSource ticket);
  // Closes the queue (without draining) when the owner did not.
  ~OutgoingMsgQueue();
  OutgoingMsgQueue(const OutgoingMsgQueue&) = delete;
  OutgoingMsgQueue& operator=(const OutgoingMsgQueue&) = delete;

  // Starts the sender thread over `connection`; not while one runs.
  void start(std::shared_ptr<IConnection> connection);
  // Ends the sender thread, first waiting (at most kDrainWait) for the list to empty when `wait`. The queue
  // is closed: submitters still waiting return false. With `carry`, the flag-8 messages still pending are
  // moved into it, oldest first; what else is still pending is logged as not sent. True when nothing is
  // pending (carried messages included).
  bool stop(bool wait, std::vector<velmokyr::messaging::KYRMessageData>* carry = nullptr);

  enum class SubmitResult { Sent, Closed, TimedOut };
  // Sent once the message (and every one before it) has gone; Closed when the queue was closed first (the
  // message is not sent; one being handed to the connection at that moment is waited for and then told as
  // it went), TimedOut when kSubmitWait passed first (the message stays pending). A flag-8 message is Sent
  // at once.
  SubmitResult submit(const velmokyr::messaging::KYRMessageData& message);
  // submit, true for Sent.
  bool submitMessage(const velmokyr::messaging::KYRMessageData& message) {
    return submit(message) == SubmitResult::Sent;
  }

  // std::runtime_error with the range text when out of range; otherwise the sender restarts with the value.
  void setMaxQueueSize(uint64_t value);
  void setMaxMessagesPerSecond(uint64_t value);
  uint64_t getMaxQueueSize();
  uint64_t getMaxMessagesPerSecond();
  size_t pending();

private:
  struct Entry {
    velmokyr::messaging::KYRMessageData data;
    uint64_t sequence;  // order of submission, kept when replaced
    uint64_t version;   // changes when a flag-8 message replaces it
  };

  void threadProcessMessages();
  void stopThread(std::unique_lock<std::mutex>& lock);
  // With mutex_ held; a restart of the sender with the same connection.
  void restart(std::unique_lock<std::mutex>& lock);

  const TicketSource ticket_;
  std::shared_ptr<IConnection> connection_;
  std::thread sender_;
  bool running_ = false;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable signal_;
  std::list<Entry> pending_;
  uint64_t nextSequence_ = 1;
  uint64_t sentThrough_ = 0;  // every sequence number up to this one has gone
  uint64_t inFlight_ = 0;     // the sequence number being handed to the connection; 0 none
  uint64_t nextVersion_ = 1;
  uint64_t maxQueueSize_ = kDefaultLimit;
  uint64_t maxMessagesPerSecond_ = kDefaultLimit;
};

}  // namespace client
}  // namespace velmokyr
