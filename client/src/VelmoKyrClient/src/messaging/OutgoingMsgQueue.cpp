/*
 * Ordinary and replacing messages meet in one list, guarded by one mutex and announced by one
 * condition variable. submit appends an entry and sleeps; the sender thread copies the front
 * entry, sends the copy unlocked, then pops the entry and advances sentThrough_, which wakes the
 * submitter. A failed send leaves the entry at the front, so it is tried again one interval later
 * and those behind it wait. Stopping sets the flags, joins the thread and then looks at what is
 * left. Changing a limit replaces the thread but keeps the list and its waiting submitters.
 */
#include "messaging/OutgoingMsgQueue.h"

#include <log4cxx/logger.h>

#include <sstream>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

log4cxx::LoggerPtr outgoingMsgQueueLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.OutgoingMsgQueue");
  return l;
}

// The bracket text matches the setters' checks: with a bound of 100, 1 and 100 are accepted while
// 0 and 101 are refused.
std::string rangeText(const char* name, uint64_t value, uint64_t bound) {
  std::ostringstream text;
  text << "the specified " << name << " of " << value << " is not in the range (0, " << bound << "]";
  return text.str();
}

}  // namespace

// Before C++17 these need a definition outside the class, because wait_for takes its duration by
// reference.
constexpr std::chrono::milliseconds OutgoingMsgQueue::kSubmitWait;
constexpr std::chrono::milliseconds OutgoingMsgQueue::kDrainWait;

OutgoingMsgQueue::OutgoingMsgQueue(TicketSource ticket) : ticket_(std::move(ticket)) {}

// A std::thread destroyed while joinable ends the process, so a sender still there is joined
// first. After stop the handle is empty and nothing is done.
OutgoingMsgQueue::~OutgoingMsgQueue() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (sender_.joinable()) stopThread(lock);
}

void OutgoingMsgQueue::start(std::shared_ptr<IConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_ = std::move(connection);
  running_ = true;
  closed_ = false;
  // The new thread begins by locking mutex_, so it cannot run ahead of this method. Assigning over
  // a joinable std::thread would end the process, hence the rule that no sender may be running.
  sender_ = std::thread([this] { threadProcessMessages(); });
}

// Entered and left with the lock held, but released during the join: the sender needs the mutex to
// notice running_ and to finish its send. Callers must expect the list to have changed across this
// call.
void OutgoingMsgQueue::stopThread(std::unique_lock<std::mutex>& lock) {
  LOG4CXX_TRACE(outgoingMsgQueueLogger(), "terminate: signaling outgoing message queue thread to quit");
  running_ = false;
  signal_.notify_all();
  // Taking the handle out under the lock means that no second caller can join the same thread.
  std::thread sender = std::move(sender_);
  lock.unlock();
  if (sender.joinable()) {
    LOG4CXX_TRACE(outgoingMsgQueueLogger(), "terminate: awaiting outgoing message queue thread to join");
    sender.join();
    LOG4CXX_TRACE(outgoingMsgQueueLogger(), "terminate: outgoing message queue thread has joined");
  }
  lock.lock();
}

bool OutgoingMsgQueue::stop(bool wait, std::vector<velmokyr::messaging::KYRMessageData>* carry) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) {
    LOG4CXX_TRACE(outgoingMsgQueueLogger(), "terminate: awaiting queue of size = " << pending_.size() << " to become empty within "
                                                                   << kDrainWait.count() << " milliseconds");
    // The result is ignored: after a timeout the stop goes ahead with whatever is left. Testing
    // running_ ends the wait at once when no sender is there to empty the list.
    signal_.wait_for(lock, kDrainWait, [&] { return pending_.empty() || !running_; });
  }
  // Set before stopThread signals, so that woken submitters already see the queue as closed.
  closed_ = true;
  // Joined before the list is judged: a send under way finishes (and leaves the list) or does not start.
  stopThread(lock);
  bool carried = false;
  if (carry != nullptr) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((it->data.flags & kFlagReplaces) == 0) {
        ++it;
        continue;
      }
      LOG4CXX_INFO(outgoingMsgQueueLogger(), "terminate: replacing message '" << KYRCommon::wideStringToUtf8(it->data.messageId.msgId)
                                                              << "' is handed on to the next connection");
      // The entry is hollow after the move, so it is erased at once; its id was logged beforehand.
      carry->push_back(std::move(it->data));
      it = pending_.erase(it);
      carried = true;
    }
  }
  if (!pending_.empty()) {
    std::ostringstream ids;
    for (const Entry& e : pending_) ids << " '" << KYRCommon::wideStringToUtf8(e.data.messageId.msgId) << "'";
    LOG4CXX_WARN(outgoingMsgQueueLogger(), "terminate: there are still messages in the queue, they will NOT be transmitted: "
                               << pending_.size() << " pending:" << ids.str());
  }
  // Carrying the sole pending message empties the list, yet the answer is still false because that
  // message has not gone.
  return pending_.empty() && !carried;
}

OutgoingMsgQueue::SubmitResult OutgoingMsgQueue::submit(const velmokyr::messaging::KYRMessageData& message) {
  LOG4CXX_TRACE(outgoingMsgQueueLogger(), "submitMessage");
  std::unique_lock<std::mutex> lock(mutex_);
  // The newest state overwrites the pending one in place, keeping its sequence and so its turn.
  // With entry 2 at version 2 pending, the new message becomes entry 2 at version 3, which tells
  // the sender that a copy of version 2 is out of date.
  if ((message.flags & kFlagReplaces) != 0) {
    bool replaced = false;
    for (Entry& e : pending_) {
      if ((e.data.flags & kFlagReplaces) == 0) continue;
      e.data = message;
      e.version = nextVersion_++;
      replaced = true;
    }
    if (!replaced) pending_.push_back(Entry{message, nextSequence_++, nextVersion_++});
    signal_.notify_all();
    return SubmitResult::Sent;
  }
  // Numbers are given under the same lock as the append, so list order is sequence order and one
  // counter, sentThrough_, can answer for all earlier messages.
  const uint64_t mine = nextSequence_++;
  pending_.push_back(Entry{message, mine, nextVersion_++});
  signal_.notify_all();
  // A message already in the connection's hands when the queue closes may still go: its submitter waits
  // for that send to end, so that "not sent" is never said of a message that went.
  if (!signal_.wait_for(lock, kSubmitWait, [&] { return sentThrough_ >= mine || (closed_ && inFlight_ != mine); }))
    return SubmitResult::TimedOut;
  // Both conditions may hold when a send finishes during closing; having gone wins over closed.
  return sentThrough_ >= mine ? SubmitResult::Sent : SubmitResult::Closed;
}

void OutgoingMsgQueue::threadProcessMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Integer division gives 333 ms for 3, 142 for 7 and 50 for 20. The setter keeps the rate from 1
  // to 20, so the divisor is not zero. The rate is read once per thread, which is why a new one
  // needs a restart.
  const auto interval = std::chrono::milliseconds(1000 / maxMessagesPerSecond_);
  // Starting one interval in the past lets the first message leave without waiting.
  auto next = std::chrono::steady_clock::now() - interval;
  LOG4CXX_TRACE(outgoingMsgQueueLogger(), "threadProcessMessages: deltaBetweenMessages = " << interval.count() << " ms");
  for (;;) {
    if (signal_.wait_until(lock, next, [&] { return !running_; })) return;
    LOG4CXX_TRACE(outgoingMsgQueueLogger(), "waiting for message to enter the queue");
    signal_.wait(lock, [&] { return !running_ || !pending_.empty(); });
    if (!running_) return;
    // Sent outside the lock: the ticket may be renewed remotely meanwhile.
    const Entry front = pending_.front();
    // Entry and connection are copied under the lock, so a replacement arriving during the send
    // cannot alter what is being sent.
    const std::shared_ptr<IConnection> connection = connection_;
    inFlight_ = front.sequence;
    lock.unlock();
    bool sent = false;
    if (!connection) {
      LOG4CXX_WARN(outgoingMsgQueueLogger(), "sendPayload: SendAsyncMessage: m_Connection = <nullptr>");
    } else {
      // An exception leaving a thread function would end the process, so all are caught here; sent
      // stays false and the message keeps its place.
      try {
        // The connection takes the message by mutable reference, so each attempt gets a fresh copy
        // and a retry starts from the submitted content.
        velmokyr::messaging::KYRMessageData data = front.data;
        connection->SendAsyncMessage(ticket_(), data);
        sent = true;
      } catch (const DORVI::Exception& e) {
        LOG4CXX_ERROR(outgoingMsgQueueLogger(), "Exception caught while attempting to send a message: "
                                    << KYRCommon::wideStringToUtf8(e.whatW()));
      } catch (const std::exception& e) {
        LOG4CXX_ERROR(outgoingMsgQueueLogger(), "Exception caught while attempting to send a message: " << e.what());
      } catch (...) {
        LOG4CXX_ERROR(outgoingMsgQueueLogger(), "Unknown exception caught while attempting to send a message");
      }
    }
    lock.lock();
    inFlight_ = 0;
    // A flag-8 message that replaced the front meanwhile has not gone yet: it stays.
    if (sent && !pending_.empty() && pending_.front().sequence == front.sequence &&
        pending_.front().version == front.version) {
      pending_.pop_front();
      sentThrough_ = front.sequence;
    }
    // Wakes the submitter of a message that went as well as a stop waiting for the list to empty.
    signal_.notify_all();
    LOG4CXX_TRACE(outgoingMsgQueueLogger(), "threadProcessMessages: Queue size = " << pending_.size());
    // Failed attempts are paced too, so a refusing connection is not called in a tight loop.
    next = std::chrono::steady_clock::now() + interval;
  }
}

void OutgoingMsgQueue::restart(std::unique_lock<std::mutex>& lock) {
  if (!pending_.empty())
    LOG4CXX_WARN(outgoingMsgQueueLogger(), "terminate: there are still messages in the queue, they will NOT be transmitted");
  // Read before stopThread, which empties the handle. A queue not yet started just keeps the new
  // value for its first start. closed_ is left alone, so submitters wait on across the restart.
  const bool wasRunning = sender_.joinable();
  stopThread(lock);
  if (wasRunning) {
    running_ = true;
    sender_ = std::thread([this] { threadProcessMessages(); });
  }
}

void OutgoingMsgQueue::setMaxQueueSize(uint64_t value) {
  if (value == 0 || value > kMaxQueueSizeBound) {
    const std::string text = rangeText("MaxQueueSize", value, kMaxQueueSizeBound);
    LOG4CXX_WARN(outgoingMsgQueueLogger(), "setMaxQueueSize: " << text);
    throw std::runtime_error(text);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  maxQueueSize_ = value;
  restart(lock);
}

void OutgoingMsgQueue::setMaxMessagesPerSecond(uint64_t value) {
  if (value == 0 || value > kMaxMessagesPerSecondBound) {
    const std::string text = rangeText("MaxMessagesPerSecond", value, kMaxMessagesPerSecondBound);
    LOG4CXX_WARN(outgoingMsgQueueLogger(), "setMaxMessagesPerSecond: " << text);
    throw std::runtime_error(text);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Stored before the restart, because the new thread reads the rate as it begins.
  maxMessagesPerSecond_ = value;
  restart(lock);
}

uint64_t OutgoingMsgQueue::getMaxQueueSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxQueueSize_;
}

uint64_t OutgoingMsgQueue::getMaxMessagesPerSecond() {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxMessagesPerSecond_;
}

// A message being sent still counts, since it leaves the list after its send succeeds.
size_t OutgoingMsgQueue::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace client
}  // namespace velmokyr
