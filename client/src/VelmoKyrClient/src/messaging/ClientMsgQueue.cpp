/*
 * Keeps received messages in arrival order and lets threads wait for one that fits their filter.
 * enqueue appends and wakes the waiters; each of them then repeats its own search under the lock.
 * dequeue goes through findMessageInQueue and take, which share one hold of the mutex, since an
 * index means nothing once another thread can change the list. waitForMessage searches the same
 * way but removes nothing. close sets a lasting flag that ends the waits without dropping
 * messages.
 */
#include "messaging/ClientMsgQueue.h"

#include <log4cxx/logger.h>

#include <chrono>
#include <cwchar>
#include <sstream>

#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

log4cxx::LoggerPtr clientMsgQueueLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.ClientMsgQueue");
  return l;
}

}  // namespace

ClientMsgInfo::ClientMsgInfo(const velmokyr::messaging::KYRMessageData& received)
    : message(received),
      receiveTime(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) {}

ClientMsgQueue::~ClientMsgQueue() {
  LOG4CXX_TRACE(clientMsgQueueLogger(), "clear()");
  pending_.clear();
}

bool ClientMsgQueue::enqueue(std::unique_ptr<ClientMsgInfo> message) {
  LOG4CXX_TRACE(clientMsgQueueLogger(), "enqueue: msg.id='" << KYRCommon::wideStringToUtf8(message->message.messageId.msgId) << "'");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Tested before the count and the list change, so a refused message leaves both as they were and
  // wakes nobody; it is destroyed when the call returns.
  if (pending_.size() >= maxPending_) {
    LOG4CXX_ERROR(clientMsgQueueLogger(), "incoming message '" << KYRCommon::wideStringToUtf8(message->message.messageId.msgId)
                                                 << "' not taken: " << pending_.size() << " messages are pending");
    return false;
  }
  // The flags have to be read before the push, because the move leaves message null.
  if ((message->message.flags & kFlagPriority) != 0) ++priorityCount_;
  pending_.push_back(std::move(message));
  // Waiters have different filters: waking just one could pick a thread that this message does not
  // suit, while the thread it does suit sleeps on.
  signal_.notify_all();
  LOG4CXX_TRACE(clientMsgQueueLogger(), "enqueue: queue length = " << pending_.size());
  return true;
}

long ClientMsgQueue::findMessageInQueue(int include, int exclude, const wchar_t* queueId) {
  // Leaves before the trace, so looks at an empty queue add no log entries.
  if (pending_.empty()) return -1;
  LOG4CXX_TRACE(clientMsgQueueLogger(), "findMessageInQueue[ pending = " << pending_.size() << "](include_flags = " << include
                                                           << ", exclude_flags = " << exclude << ", queueID = "
                                                           << (queueId != nullptr ? "'" + KYRCommon::wideStringToUtf8(queueId) + "'"
                                                                                  : std::string("<null>"))
                                                           << ")");
  for (size_t i = 0; i < pending_.size(); ++i) {
    const auto& m = pending_[i]->message;
    if (queueId != nullptr && m.messageId.queueId != queueId) continue;
    // Every include bit must be set and no exclude bit may be. With include 2 and exclude 4, flags
    // 3 pass, flags 6 fail on bit 4 and flags 0 fail on bit 2. Zero for both accepts all flags.
    if ((m.flags & include) != include || (m.flags & exclude) != 0) continue;
    LOG4CXX_TRACE(clientMsgQueueLogger(), "findMessageInQueue: available message[" << i << "] = (" << KYRCommon::wideStringToUtf8(m.messageId.msgId)
                                                                     << ", " << m.flags << ", "
                                                                     << KYRCommon::wideStringToUtf8(m.messageId.queueId) << ")");
    return static_cast<long>(i);
  }
  return -1;
}

// Needs mutex_ held and a valid index from findMessageInQueue. The pointer is moved out first, so
// erase removes an empty slot and closes the gap without reordering the rest.
std::unique_ptr<ClientMsgInfo> ClientMsgQueue::take(long index) {
  std::unique_ptr<ClientMsgInfo> found = std::move(pending_[static_cast<size_t>(index)]);
  pending_.erase(pending_.begin() + index);
  if ((found->message.flags & kFlagPriority) != 0) --priorityCount_;
  LOG4CXX_TRACE(clientMsgQueueLogger(), "dequeue: queue length = " << pending_.size() << ", pop msg.id='"
                                                     << KYRCommon::wideStringToUtf8(found->message.messageId.msgId) << "'");
  return found;
}

std::unique_ptr<ClientMsgInfo> ClientMsgQueue::dequeue(int include, int exclude, const wchar_t* queueId,
                                                       int timeoutMs) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  long index = -1;
  if (timeoutMs == -1) {
    // The search comes before closed_, so a pending match is still returned after the close.
    signal_.wait(lock, [&] { return (index = findMessageInQueue(include, exclude, queueId)) >= 0 || closed_; });
  } else {
    // Negative values other than -1 become 0. The deadline has then passed already, but wait_until
    // still evaluates the condition, which gives the single look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    signal_.wait_until(lock, deadline,
                       [&] { return (index = findMessageInQueue(include, exclude, queueId)) >= 0 || closed_; });
  }
  if (index < 0) return nullptr;
  return take(index);
}

bool ClientMsgQueue::waitForMessage() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitForMessageMs);
  bool found = false;
  signal_.wait_until(lock, deadline,
                     [&] { return (found = findMessageInQueue(0, kFlagWaitingExportsOnly, nullptr) >= 0) || closed_; });
  // A true result reserves nothing: the message stays pending, and another taker may remove it
  // before the caller dequeues.
  return found;
}

void ClientMsgQueue::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Set under the mutex so that a waiter cannot miss the wake-up between testing closed_ and going
  // to sleep.
  closed_ = true;
  signal_.notify_all();
}

bool ClientMsgQueue::closed() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return closed_;
}

bool ClientMsgQueue::empty() {
  LOG4CXX_TRACE(clientMsgQueueLogger(), "empty()");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pending_.empty();
}

size_t ClientMsgQueue::size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace client
}  // namespace velmokyr
