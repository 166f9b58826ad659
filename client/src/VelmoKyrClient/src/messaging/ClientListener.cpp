/*
 * Implements the two calls of the message listener service: an incoming message is traced, wrapped
 * in a ClientMsgInfo and moved into the shared queue, while a receipt is only traced, and neither
 * call reads the ticket.
 */
#include "messaging/ClientListener.h"

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

log4cxx::LoggerPtr clientListenerLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Listener");
  return l;
}

}  // namespace

ClientListener::ClientListener(std::shared_ptr<ClientMsgQueue> queue) : queue_(std::move(queue)) {
  LOG4CXX_TRACE(clientListenerLogger(), "ctor");
}

ClientListener::~ClientListener() { LOG4CXX_TRACE(clientListenerLogger(), "dtor"); }

void ClientListener::SendAsyncMessage(const velmokyr::authentication::KYRTicket&,
                                      const velmokyr::messaging::KYRMessageData& message) {
  LOG4CXX_TRACE(clientListenerLogger(), "Receiving incoming message " << KYRCommon::wideStringToUtf8(message.messageId.msgId)
                                                        << ", flags: " << message.flags);
  // Wrapping copies the message, so the queued entry outlives the caller's reference, and it sets
  // receiveTime on arrival, not when a taker gets round to it.
  queue_->enqueue(std::make_unique<ClientMsgInfo>(message));
}

void ClientListener::NotifyMessageReceipt(const velmokyr::authentication::KYRTicket&,
                                          const velmokyr::messaging::KYRMessageId&, const int32_t&, const bool&) {
  LOG4CXX_TRACE(clientListenerLogger(), "not handling NotifyMessageReceipt");
}

}  // namespace client
}  // namespace velmokyr
