#pragma once

// The messaging service of the stand-in over its Mailroom, and the stand-in's own listener of each messaging
// connection, through which a client sends messages and receipts.

#include <string>
#include <vector>

#include "Served.h"
#include "velmokyr/messaging/Services.h"

namespace kyrstandin {

using velmokyr::authentication::KYREntityAuthorization;

// Takes what the client of one connection sends.
class ConnectionListenerServed : public velmokyr::messaging::MessageListenerServiceSkeleton, public ServedBase {
public:
  ConnectionListenerServed(Context& context, std::wstring connection)
      : ServedBase(context), connection_(std::move(connection)) {}
  void SendAsyncMessage(const KYRTicket& ticket, const velmokyr::messaging::KYRMessageData& message) override;
  void NotifyMessageReceipt(const KYRTicket& ticket, const velmokyr::messaging::KYRMessageId& messageId,
                            const int32_t& error_code, const bool& remove) override;

private:
  const std::wstring connection_;
};

class MessagingServed : public velmokyr::messaging::KYRMessagingServiceSkeleton, public ServedBase {
public:
  explicit MessagingServed(Context& context) : ServedBase(context) {}

  velmokyr::messaging::QueueInfo CreateQueue(const KYRTicket& ticket,
                                             const std::vector<KYREntityAuthorization>& auth) override;
  velmokyr::messaging::QueueInfo GetQueueInfo(const KYRTicket& ticket, const wchar_t* queueId) override;
  int32_t TerminateQueue(const KYRTicket& ticket, const wchar_t* queueId) override;
  std::vector<KYREntityAuthorization> GetQueueAuthorization(const KYRTicket& ticket, const wchar_t* queueId) override;
  int32_t UpdateQueueAuthorization(const KYRTicket& ticket, const wchar_t* queueId,
                                   const std::vector<KYREntityAuthorization>& auth) override;
  velmokyr::messaging::KYRConnectionInfo CreateConnection(const KYRTicket& ticket,
                                                          velmokyr::messaging::IMessageListenerService* listener) override;
  int32_t TerminateConnection(const KYRTicket& ticket, const wchar_t* connectionId) override;
  int32_t AddQueueToConnection(const KYRTicket& ticket, const wchar_t* queueId, const wchar_t* connectionId) override;
  int32_t RemoveQueueFromConnection(const KYRTicket& ticket, const wchar_t* queueId,
                                    const wchar_t* connectionId) override;
  int32_t MarkAsRead(const KYRTicket& ticket, const std::vector<std::wstring>& msgList) override;
  int32_t MarkAsUnread(const KYRTicket& ticket, const std::vector<std::wstring>& msgList) override;
  std::vector<velmokyr::messaging::KYRMessageInfo> RetrieveUnreadMessageList(const KYRTicket& ticket,
                                                                           const wchar_t* queueId) override;
  int32_t ClearMessageDatabase(const KYRTicket& ticket, const std::vector<std::wstring>& queueList,
                               const int32_t& throwIfNonExisting) override;

private:
  // Notes the ticket, checks it, and gives the caller as the mailroom knows it.
  Store::Caller caller(const KYRTicket& ticket);
};

// Lets the stand-in's listeners of every connection go (at stop).
void closeMessagingConnections(Context& context);

}  // namespace kyrstandin
