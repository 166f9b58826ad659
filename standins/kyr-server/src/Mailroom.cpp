/*
 * Keeps queues, their messages and the open connections in memory behind one mutex, and works out
 * who must be called when something changes. A posted message is stored in its queue and copied
 * into one Delivery per attached connection; a receipt travels back to the connection the message
 * came from. Methods that cause calls return the Deliveries, and the caller passes them to
 * deliver() once the lock is released. The totals messages_ and bytes_ span all queues, so code
 * that adds or drops a message must adjust both.
 */
#include "Mailroom.h"

#include <algorithm>
#include <chrono>

#include "Basics.h"
#include "DORVI/Exception.h"

namespace kyrstandin {

// Touches no mailroom state and needs no lock. The try sits inside the loop so that one listener's
// failure doesn't keep the later deliveries from being made.
void Mailroom::deliver(const std::vector<Delivery>& deliveries) {
  for (const Delivery& delivery : deliveries) {
    if (!delivery.listener) continue;
    try {
      if (delivery.receipt) {
        delivery.listener->NotifyMessageReceipt(delivery.ticket, delivery.message.messageId, delivery.errorCode,
                                                delivery.remove);
      } else {
        delivery.listener->SendAsyncMessage(delivery.ticket, delivery.message);
      }
    } catch (const std::exception&) {
      // The client's connection has gone; the message stays unread in its queue.
    }
  }
}

// The reference stays good until that queue is erased, as adding to a std::map moves no other
// entry. Callers must not keep it beyond their lock.
Mailroom::Queue& Mailroom::queue(const std::wstring& id) {
  const auto found = queues_.find(id);
  if (found == queues_.end()) fail(404, "no such queue");
  return found->second;
}

Mailroom::Connection& Mailroom::connection(const std::wstring& id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) fail(404, "no such connection");
  return found->second;
}

// The owner is recognised by entity alone. For anyone else on a non-empty list, each bit of the
// wanted right has to be granted: asking for 6 with 2 granted leaves 2, which is not 6, and is
// refused.
void Mailroom::require(const Store::Caller& caller, const Queue& queue, int32_t right) const {
  if (caller.entity == queue.owner.entity || queue.auth.empty()) return;
  if ((Store::rightsFrom(queue.auth, caller) & right) != right) fail(Store::kRefused, "access denied");
}

// Searches queue by queue, as messages have no index of their own. The pointer leads into the
// queue's vector, so it is good only until that vector grows or shrinks; `in` gives the caller the
// queue needed to check rights or erase the message.
Mailroom::Stored* Mailroom::message(const std::wstring& id, Queue** in) {
  for (auto& entry : queues_) {
    for (Stored& stored : entry.second.messages) {
      if (stored.info.messageId.msgId == id) {
        if (in != nullptr) *in = &entry.second;
        return &stored;
      }
    }
  }
  return nullptr;
}

velmokyr::messaging::QueueInfo Mailroom::createQueue(const Store::Caller& owner, const Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queues_.size() >= kMaxQueues) fail(507, "too many queues");
  // One counter serves queues, connections and messages, so a number is not used twice: a first
  // queue, connection and message would be q1, c2 and m3.
  const std::wstring id = L"q" + std::to_wstring(next_++);
  queues_[id] = Queue{owner, auth, {}};
  velmokyr::messaging::QueueInfo info;
  info.queueID = id;
  info.queueStatus = kQueueActive;
  return info;
}

velmokyr::messaging::QueueInfo Mailroom::queueInfo(const Store::Caller& caller, const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Queue& found = queue(id);
  require(caller, found, Store::kRead);
  velmokyr::messaging::QueueInfo info;
  info.queueID = id;
  info.queueStatus = kQueueActive;
  info.queuedMsg = static_cast<int32_t>(
      std::count_if(found.messages.begin(), found.messages.end(), [](const Stored& s) { return !s.read; }));
  return info;
}

void Mailroom::terminateQueue(const Store::Caller& caller, const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue& found = queue(id);
  require(caller, found, Store::kDelete);
  // The totals have to be lowered while the messages still exist, since erasing the queue destroys
  // them.
  for (const Stored& stored : found.messages) bytes_ -= static_cast<int64_t>(stored.data.messageBody.size());
  messages_ -= found.messages.size();
  queues_.erase(id);
  for (auto& entry : connections_) {
    auto& queues = entry.second.queues;
    // Drops the id from each connection's list, so that no connection goes on naming a queue that
    // is gone.
    queues.erase(std::remove(queues.begin(), queues.end(), id), queues.end());
  }
}

Auth Mailroom::queueAuth(const Store::Caller& caller, const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Queue& found = queue(id);
  require(caller, found, Store::kRead);
  return found.auth;
}

void Mailroom::setQueueAuth(const Store::Caller& caller, const std::wstring& id, const Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue& found = queue(id);
  require(caller, found, Store::kWrite);
  found.auth = auth;
}

std::wstring Mailroom::openConnection(const Store::Caller& owner,
                                      Common::SmartPtr<velmokyr::messaging::IMessageListenerService> client,
                                      Common::SmartPtr<DORVI::ISkeletonObject> own) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connections_.size() >= kMaxConnections) fail(507, "too many connections");
  const std::wstring id = L"c" + std::to_wstring(next_++);
  // `own` may still be empty here: a listener that needs the connection's id can only be made once
  // this returns, and is then handed in through setOwnListener().
  connections_[id] = Connection{owner, std::move(client), std::move(own), {}};
  return id;
}

void Mailroom::setOwnListener(const std::wstring& id, Common::SmartPtr<DORVI::ISkeletonObject> own) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Throws 404 if the connection was closed in the meantime; the caller then still has its
  // listener to deal with.
  connection(id).own = std::move(own);
}

Common::SmartPtr<DORVI::ISkeletonObject> Mailroom::closeConnection(const Store::Caller& caller, const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& found = connection(id);
  if (found.owner.entity != caller.entity) fail(Store::kRefused, "not the caller's connection");
  // Taken out before the erase, so the listener outlives its entry and can be deactivated after
  // the lock is released.
  Common::SmartPtr<DORVI::ISkeletonObject> own = found.own;
  connections_.erase(id);
  return own;
}

std::vector<Mailroom::Delivery> Mailroom::attach(const Store::Caller& caller, const std::wstring& queueId,
                                                 const std::wstring& connectionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue& found = queue(queueId);
  Connection& target = connection(connectionId);
  require(caller, found, Store::kRead);
  // A second attach changes nothing and yields no deliveries, so the unread messages aren't sent
  // twice over the same attachment.
  if (std::find(target.queues.begin(), target.queues.end(), queueId) != target.queues.end()) return {};
  target.queues.push_back(queueId);
  std::vector<Delivery> out;
  for (const Stored& stored : found.messages) {
    // Handing a message over does not mark it read; that takes a receipt or mark(). A queue
    // detached and attached again therefore delivers its unread messages anew.
    if (!stored.read) out.push_back(Delivery{target.client, stored.sender, false, stored.data, 0, false});
  }
  return out;
}

void Mailroom::detach(const Store::Caller& caller, const std::wstring& queueId, const std::wstring& connectionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called only for its 404 when the queue is unknown; the result isn't needed.
  queue(queueId);
  Connection& target = connection(connectionId);
  const auto at = std::find(target.queues.begin(), target.queues.end(), queueId);
  if (at == target.queues.end()) fail(404, "the queue is not attached to the connection");
  target.queues.erase(at);
}

std::vector<Mailroom::Delivery> Mailroom::post(const velmokyr::authentication::KYRTicket& sender,
                                               const std::wstring& from,
                                               velmokyr::messaging::KYRMessageData message) {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue& target = queue(message.messageId.queueId);
  require(Store::callerOf(sender), target, Store::kWrite);
  const size_t size = message.messageBody.size();
  if (size > kMaxMessageBytes) fail(413, "the message is too large");
  // Both limits are checked before anything is stored. With 250 MiB held, a message of 6 MiB just
  // fits, as 256 is not above 256, while one of 7 MiB is refused.
  if (messages_ >= kMaxMessages || bytes_ + static_cast<int64_t>(size) > kMaxBytes) fail(507, "too many messages");
  // Replaces whatever connection id the client filled in. receipt() looks up this id to find the
  // sender's connection, so it must be the one the message really came in on.
  message.messageId.connectionId = from;
  message.messageId.msgId = L"m" + std::to_wstring(next_++);
  Stored stored;
  // Copied only after both ids are set, so that the stored message and the deliveries below carry
  // the same ones.
  stored.data = message;
  stored.sender = sender;
  stored.info.messageId = message.messageId;
  stored.info.sender = sender.user;
  stored.info.sendTime = dateText(secondsNow());
  stored.info.flags = message.flags;
  target.messages.push_back(std::move(stored));
  ++messages_;
  bytes_ += static_cast<int64_t>(size);
  // The sender's own connection is no exception: a client may send a request to a queue it holds itself.
  std::vector<Delivery> out;
  for (const auto& entry : connections_) {
    const auto& queues = entry.second.queues;
    if (std::find(queues.begin(), queues.end(), message.messageId.queueId) == queues.end()) continue;
    out.push_back(Delivery{entry.second.client, sender, false, message, 0, false});
  }
  return out;
}

std::vector<Mailroom::Delivery> Mailroom::receipt(const velmokyr::authentication::KYRTicket& ticket,
                                                  const velmokyr::messaging::KYRMessageId& id, int32_t errorCode,
                                                  bool remove) {
  std::lock_guard<std::mutex> lock(mutex_);
  Queue* in = nullptr;
  Stored* stored = message(id.msgId, &in);
  if (stored == nullptr) fail(404, "no such message");
  std::vector<Delivery> out;
  // The sender's connection may have closed since. Then nobody is told, but the message is still
  // marked or removed.
  const auto origin = connections_.find(stored->info.messageId.connectionId);
  if (origin != connections_.end()) {
    Delivery delivery{origin->second.client, ticket, true, {}, errorCode, remove};
    // The id is copied now because the erase below may destroy `stored`.
    delivery.message.messageId = stored->info.messageId;
    out.push_back(std::move(delivery));
  }
  stored->read = true;
  if (remove) {
    bytes_ -= static_cast<int64_t>(stored->data.messageBody.size());
    --messages_;
    // The pointer's distance from the start of the vector is the index: the third message gives 2.
    // The erase comes last, as `stored` no longer refers to this message afterwards.
    in->messages.erase(in->messages.begin() + (stored - in->messages.data()));
  }
  return out;
}

int32_t Mailroom::mark(const Store::Caller& caller, const std::vector<std::wstring>& ids, bool read) {
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t marked = 0;
  for (const auto& id : ids) {
    Queue* in = nullptr;
    Stored* stored = message(id, &in);
    if (stored == nullptr) continue;
    require(caller, *in, Store::kRead);
    stored->read = read;
    ++marked;
  }
  // Unknown ids are passed over as long as one is found: with only m3 known, {m3, m9} returns 1
  // and {m9} fails. An empty list returns 0 without an error.
  if (marked == 0 && !ids.empty()) fail(404, "no such message");
  return marked;
}

std::vector<velmokyr::messaging::KYRMessageInfo> Mailroom::unread(const Store::Caller& caller,
                                                                  const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Queue& found = queue(id);
  require(caller, found, Store::kRead);
  std::vector<velmokyr::messaging::KYRMessageInfo> out;
  for (const Stored& stored : found.messages) {
    if (!stored.read) out.push_back(stored.info);
  }
  return out;
}

int32_t Mailroom::clear(const Store::Caller& caller, const std::vector<std::wstring>& ids, bool throwIfNonExisting) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A first pass only checks, so that a missing queue or a refusal throws before any queue has
  // been emptied.
  for (const auto& id : ids) {
    const auto found = queues_.find(id);
    if (found == queues_.end()) {
      if (throwIfNonExisting) fail(404, "no such queue");
      continue;
    }
    require(caller, found->second, Store::kDelete);
  }
  int32_t cleared = 0;
  for (const auto& id : ids) {
    const auto found = queues_.find(id);
    if (found == queues_.end()) continue;
    for (const Stored& stored : found->second.messages) bytes_ -= static_cast<int64_t>(stored.data.messageBody.size());
    messages_ -= found->second.messages.size();
    cleared += static_cast<int32_t>(found->second.messages.size());
    // The queue itself stays, with its access list and attachments. An id listed twice adds
    // nothing the second time, since its messages are already gone.
    found->second.messages.clear();
  }
  return cleared;
}

size_t Mailroom::messageCount(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = queues_.find(id);
  // Counts what the queue holds now, so messages removed by a receipt or by clear() are no longer
  // included. An unknown queue gives 0 rather than a 404.
  return found == queues_.end() ? 0 : found->second.messages.size();
}

std::vector<Common::SmartPtr<DORVI::ISkeletonObject>> Mailroom::closeAll() {
  std::map<std::wstring, Connection> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the member map in one step under the lock. The old entries are destroyed
    // when the function returns, after the lock is released, so letting go of client listeners
    // can't hold up the mailroom. Queues and messages stay.
    all.swap(connections_);
  }
  std::vector<Common::SmartPtr<DORVI::ISkeletonObject>> own;
  for (auto& entry : all) own.push_back(entry.second.own);
  return own;
}

}  // namespace kyrstandin
