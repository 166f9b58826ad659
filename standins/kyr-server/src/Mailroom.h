#pragma once

// The stand-in's messaging state: queues with access lists and the messages posted to them, and messaging
// connections, each with the client's listener the stand-in calls back and the queues attached to it. What
// is to be sent to listeners comes back as Deliveries, which the caller makes outside the mailroom's lock.
//
// Rights on a queue: its owner has all; anyone else what the queue's access list gives (Store::rightsFrom),
// everyone all when the list is empty. Read attaches and lists, write posts, delete terminates and clears.
// Bounded by kMaxQueues, kMaxConnections, kMaxMessages and kMaxBytes.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/ISkeletonObject.h"
#include "Store.h"
#include "velmokyr/messaging/Services.h"

namespace kyrstandin {

class Mailroom {
public:
  static constexpr size_t kMaxQueues = 10000;
  static constexpr size_t kMaxConnections = 10000;
  static constexpr size_t kMaxMessages = 100000;
  static constexpr size_t kMaxMessageBytes = 16 << 20;
  static constexpr int64_t kMaxBytes = int64_t{256} << 20;
  // A queue's status as QueueInfo reports it: 0 open (a terminated queue is gone, so none reads 1, closed).
  static constexpr int32_t kQueueActive = 0;

  // A call the stand-in makes on a client's listener: a message, or a receipt for a message it sent.
  struct Delivery {
    Common::SmartPtr<velmokyr::messaging::IMessageListenerService> listener;
    velmokyr::authentication::KYRTicket ticket;
    bool receipt = false;
    velmokyr::messaging::KYRMessageData message;  // its messageId is the receipt's
    int32_t errorCode = 0;
    bool remove = false;
  };
  // Makes them; a listener whose connection has gone is passed over.
  static void deliver(const std::vector<Delivery>& deliveries);

  // Each throws DORVI::UserException 404 for an unknown queue, connection or message, 403 without the
  // right, 413 for a message too large, 507 when full.
  velmokyr::messaging::QueueInfo createQueue(const Store::Caller& owner, const Auth& auth);
  velmokyr::messaging::QueueInfo queueInfo(const Store::Caller& caller, const std::wstring& queue);
  // Also detaches the queue from every connection.
  void terminateQueue(const Store::Caller& caller, const std::wstring& queue);
  Auth queueAuth(const Store::Caller& caller, const std::wstring& queue);
  void setQueueAuth(const Store::Caller& caller, const std::wstring& queue, const Auth& auth);

  // A new connection with the client's listener and the stand-in's own listener for it (kept activated
  // until the connection ends); its id.
  std::wstring openConnection(const Store::Caller& owner,
                              Common::SmartPtr<velmokyr::messaging::IMessageListenerService> client,
                              Common::SmartPtr<DORVI::ISkeletonObject> own);
  void setOwnListener(const std::wstring& id, Common::SmartPtr<DORVI::ISkeletonObject> own);
  // The stand-in's listener of the connection, for the caller to deactivate.
  Common::SmartPtr<DORVI::ISkeletonObject> closeConnection(const Store::Caller& caller, const std::wstring& id);
  // Attaching hands the connection the queue's unread messages.
  std::vector<Delivery> attach(const Store::Caller& caller, const std::wstring& queue, const std::wstring& connection);
  void detach(const Store::Caller& caller, const std::wstring& queue, const std::wstring& connection);

  // A message a client sent on connection `from` to the queue its id names: kept unread and handed to every
  // connection the queue is attached to, `from` included. The id the stand-in gave it is in each delivery.
  std::vector<Delivery> post(const velmokyr::authentication::KYRTicket& sender, const std::wstring& from,
                             velmokyr::messaging::KYRMessageData message);
  // A receipt for a message: read, or gone with `remove`; passed on to the connection that sent it.
  std::vector<Delivery> receipt(const velmokyr::authentication::KYRTicket& ticket,
                                const velmokyr::messaging::KYRMessageId& id, int32_t errorCode, bool remove);
  int32_t mark(const Store::Caller& caller, const std::vector<std::wstring>& messages, bool read);
  std::vector<velmokyr::messaging::KYRMessageInfo> unread(const Store::Caller& caller, const std::wstring& queue);
  int32_t clear(const Store::Caller& caller, const std::vector<std::wstring>& queues, bool throwIfNonExisting);

  // Messages posted to the queue so far (read or not), for tests.
  size_t messageCount(const std::wstring& queue);
  // Ends every connection; the stand-in's listeners, for the caller to deactivate.
  std::vector<Common::SmartPtr<DORVI::ISkeletonObject>> closeAll();

private:
  struct Stored {
    velmokyr::messaging::KYRMessageData data;
    velmokyr::messaging::KYRMessageInfo info;
    velmokyr::authentication::KYRTicket sender;
    bool read = false;
  };
  struct Queue {
    Store::Caller owner;
    Auth auth;
    std::vector<Stored> messages;
  };
  struct Connection {
    Store::Caller owner;
    Common::SmartPtr<velmokyr::messaging::IMessageListenerService> client;
    Common::SmartPtr<DORVI::ISkeletonObject> own;
    std::vector<std::wstring> queues;
  };

  // Callers hold mutex_.
  Queue& queue(const std::wstring& id);
  Connection& connection(const std::wstring& id);
  void require(const Store::Caller& caller, const Queue& queue, int32_t right) const;
  Stored* message(const std::wstring& id, Queue** in = nullptr);

  std::mutex mutex_;
  std::map<std::wstring, Queue> queues_;
  std::map<std::wstring, Connection> connections_;
  size_t messages_ = 0;
  int64_t bytes_ = 0;
  int64_t next_ = 1;
};

}  // namespace kyrstandin
