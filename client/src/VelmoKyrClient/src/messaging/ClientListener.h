#pragma once

// The server object a messaging connection serves: the server calls it with every message relayed to the
// queues attached to the connection, and it hands each one to the incoming message queue.

#include <memory>

#include "messaging/ClientMsgQueue.h"
#include "velmokyr/messaging/Services.h"

namespace velmokyr {
namespace client {

class ClientListener : public velmokyr::messaging::MessageListenerServiceSkeleton {
public:
  explicit ClientListener(std::shared_ptr<ClientMsgQueue> queue);
  ~ClientListener() override;

  // On the dispatcher threads, several possibly at once; the queue's lock makes that safe.
  void SendAsyncMessage(const velmokyr::authentication::KYRTicket& ticket,
                        const velmokyr::messaging::KYRMessageData& message) override;
  // Receipts for what this client sent are not used.
  void NotifyMessageReceipt(const velmokyr::authentication::KYRTicket& ticket,
                            const velmokyr::messaging::KYRMessageId& messageId, const int32_t& errorCode,
                            const bool& remove) override;

private:
  const std::shared_ptr<ClientMsgQueue> queue_;
};

}  // namespace client
}  // namespace velmokyr
