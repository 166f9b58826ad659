/*
 * Serves the remote messaging calls by noting their arguments, turning the ticket into a caller
 * and handing the work to the Mailroom, which checks rights and limits. Each connection gets a
 * listener object of its own, activated in the core, through which the client sends messages and
 * receipts. Calls to client listeners are made by Mailroom::deliver after the mailroom method has
 * returned and so released its lock. A listener that was activated has to be deactivated when its
 * connection ends, whether by request, by a failed setup or when all are closed.
 */
#include "MessagingServices.h"

#include "DORVI/Exception.h"
#include "Mailroom.h"
#include "ServiceNotes.h"
#include "Text.h"

namespace kyrstandin {

namespace {

nlohmann::json idNote(const velmokyr::messaging::KYRMessageId& id) {
  return {{"connectionId", toUtf8(id.connectionId)}, {"queueId", toUtf8(id.queueId)}, {"msgId", toUtf8(id.msgId)}};
}

}  // namespace

void ConnectionListenerServed::SendAsyncMessage(const KYRTicket& ticket,
                                                const velmokyr::messaging::KYRMessageData& message) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("connection", connection_);
  note.value("messageId", idNote(message.messageId));
  note.value("bytes", message.messageBody.size());
  note.value("flags", message.flags);
  // A body in the "json" encoding is noted as the record it holds; any other body by its size only.
  const nlohmann::json body =
      nlohmann::json::parse(message.messageBody.begin(), message.messageBody.end(), nullptr, false);
  // With exceptions turned off, parse returns a discarded value for a body that isn't JSON, an
  // empty one included, so such a message is still posted.
  if (!body.is_discarded()) note.value("body", body);
  // post() finishes and frees the mutex before deliver() runs. A client that reacts to the message
  // by calling the mailroom would otherwise wait on a lock held for that very delivery. The
  // message is posted under connection_, not under the connection id it carries.
  Mailroom::deliver(context_.state.mailroom().post(context_.state.issuedTicket(ticket), connection_, message));
}

void ConnectionListenerServed::NotifyMessageReceipt(const KYRTicket& ticket,
                                                    const velmokyr::messaging::KYRMessageId& messageId,
                                                    const int32_t& error_code, const bool& remove) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("messageId", idNote(messageId));
  note.value("error_code", error_code);
  note.value("remove", remove);
  context_.state.checkTicket(ticket);
  // The receipt is recorded first and then passed on, so a sender whose listener fails does not
  // undo the read mark or the removal.
  Mailroom::deliver(context_.state.mailroom().receipt(ticket, messageId, error_code, remove));
}

// Each MessagingServed method starts here, so the ticket is noted before the lookup and before the
// other arguments. The caller is built from the ticket that issuedTicket() returns, not directly
// from the one passed in.
Store::Caller MessagingServed::caller(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  return Store::callerOf(context_.state.issuedTicket(ticket));
}

velmokyr::messaging::QueueInfo MessagingServed::CreateQueue(const KYRTicket& ticket,
                                                            const std::vector<KYREntityAuthorization>& auth) {
  const Store::Caller who = caller(ticket);
  // Only the number of entries is noted, not the list itself.
  arguments().value("auth", auth.size());
  return context_.state.mailroom().createQueue(who, auth);
}

velmokyr::messaging::QueueInfo MessagingServed::GetQueueInfo(const KYRTicket& ticket, const wchar_t* queueId) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  return context_.state.mailroom().queueInfo(who, text(queueId));
}

int32_t MessagingServed::TerminateQueue(const KYRTicket& ticket, const wchar_t* queueId) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  context_.state.mailroom().terminateQueue(who, text(queueId));
  // The result is a constant 0; a refusal or an unknown queue reaches the client as the exception
  // the mailroom throws.
  return 0;
}

std::vector<KYREntityAuthorization> MessagingServed::GetQueueAuthorization(const KYRTicket& ticket,
                                                                           const wchar_t* queueId) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  return context_.state.mailroom().queueAuth(who, text(queueId));
}

int32_t MessagingServed::UpdateQueueAuthorization(const KYRTicket& ticket, const wchar_t* queueId,
                                                  const std::vector<KYREntityAuthorization>& auth) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  arguments().value("auth", auth.size());
  // The new list replaces the old one as a whole and is not merged with it.
  context_.state.mailroom().setQueueAuth(who, text(queueId), auth);
  return 0;
}

velmokyr::messaging::KYRConnectionInfo MessagingServed::CreateConnection(
    const KYRTicket& ticket, velmokyr::messaging::IMessageListenerService* listener) {
  const Store::Caller who = caller(ticket);
  arguments().value("listener", listener != nullptr);
  // Refused before the mailroom is asked, so no connection without a client listener is left
  // behind.
  if (listener == nullptr) throw DORVI::UserException(400, "no listener", false);
  Mailroom& mailroom = context_.state.mailroom();
  // The connection's own listener knows the connection by the id the mailroom gives it.
  Common::SmartPtr<Served<ConnectionListenerServed>> own;
  // Opened with an empty own listener, because the listener needs the id that this call returns.
  // The order is open, construct with the id, activate, then store.
  const std::wstring id = mailroom.openConnection(
      who, Common::SmartPtr<velmokyr::messaging::IMessageListenerService>(listener),
      Common::SmartPtr<DORVI::ISkeletonObject>());
  own = Common::SmartPtr<Served<ConnectionListenerServed>>(new Served<ConnectionListenerServed>(context_, id));
  context_.core.activate(own.get(), __FILE__, __LINE__);
  try {
    // The connection is already visible in the mailroom and may have been closed since it was
    // opened, in which case this throws 404. The listener must then be deactivated here, as no
    // connection holds it for a later close to find.
    mailroom.setOwnListener(id, Common::SmartPtr<DORVI::ISkeletonObject>(own.get()));
  } catch (...) {
    context_.core.deactivate(own.get());
    throw;
  }
  arguments().text("connectionId", id);
  velmokyr::messaging::KYRConnectionInfo info;
  info.id = id;
  // The client gets the server's listener for this connection; what it sends there arrives in
  // ConnectionListenerServed under this id.
  info.remote = Common::SmartPtr<velmokyr::messaging::IMessageListenerService>(own.get());
  return info;
}

int32_t MessagingServed::TerminateConnection(const KYRTicket& ticket, const wchar_t* connectionId) {
  const Store::Caller who = caller(ticket);
  arguments().text("connectionId", text(connectionId));
  const Common::SmartPtr<DORVI::ISkeletonObject> own = context_.state.mailroom().closeConnection(who, text(connectionId));
  // Empty if the connection is closed before setOwnListener() has run; CreateConnection then
  // deactivates the listener itself. The entry is already out of the mailroom at this point, so
  // later posts no longer pick this client.
  if (own) context_.core.deactivate(own.get());
  return 0;
}

int32_t MessagingServed::AddQueueToConnection(const KYRTicket& ticket, const wchar_t* queueId,
                                              const wchar_t* connectionId) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  arguments().text("connectionId", text(connectionId));
  // The queue's unread messages are sent to the connection's client before this call returns, so
  // its listener can be called while it still waits for the answer.
  Mailroom::deliver(context_.state.mailroom().attach(who, text(queueId), text(connectionId)));
  return 0;
}

int32_t MessagingServed::RemoveQueueFromConnection(const KYRTicket& ticket, const wchar_t* queueId,
                                                   const wchar_t* connectionId) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  arguments().text("connectionId", text(connectionId));
  context_.state.mailroom().detach(who, text(queueId), text(connectionId));
  return 0;
}

int32_t MessagingServed::MarkAsRead(const KYRTicket& ticket, const std::vector<std::wstring>& msgList) {
  const Store::Caller who = caller(ticket);
  arguments().value("msgList", textsNote(msgList));
  // Returns how many listed ids were found, counting a repeated id each time, whether or not the
  // message was already read.
  return context_.state.mailroom().mark(who, msgList, true);
}

int32_t MessagingServed::MarkAsUnread(const KYRTicket& ticket, const std::vector<std::wstring>& msgList) {
  const Store::Caller who = caller(ticket);
  arguments().value("msgList", textsNote(msgList));
  return context_.state.mailroom().mark(who, msgList, false);
}

std::vector<velmokyr::messaging::KYRMessageInfo> MessagingServed::RetrieveUnreadMessageList(const KYRTicket& ticket,
                                                                                          const wchar_t* queueId) {
  const Store::Caller who = caller(ticket);
  arguments().text("queueId", text(queueId));
  return context_.state.mailroom().unread(who, text(queueId));
}

int32_t MessagingServed::ClearMessageDatabase(const KYRTicket& ticket, const std::vector<std::wstring>& queueList,
                                              const int32_t& throwIfNonExisting) {
  const Store::Caller who = caller(ticket);
  arguments().value("queueList", textsNote(queueList));
  arguments().value("throwIfNonExisting", throwIfNonExisting);
  // Any non-zero value counts as true. With it, one unknown queue makes the whole call fail with
  // nothing cleared; with 0, unknown queues are skipped.
  return context_.state.mailroom().clear(who, queueList, throwIfNonExisting != 0);
}

// closeAll() empties the mailroom's connections and returns their listeners, so a second call
// finds nothing left to deactivate. Entries can be empty for connections whose listener was not
// yet stored, hence the check.
void closeMessagingConnections(Context& context) {
  for (auto& own : context.state.mailroom().closeAll()) {
    if (own) context.core.deactivate(own.get());
  }
}

}  // namespace kyrstandin
