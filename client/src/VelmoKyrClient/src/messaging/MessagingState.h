#pragma once

// The instance's messaging: the process's incoming message queue, the one message connection, and the
// queues the model attached, which every new connection gets back. Made on first need (ensureConnected),
// ended by terminateConnection (the model's end, finalize, interrupt, a reset of the link, the instance's
// end).
//
// Locks: everything here is guarded by the link's binding mutex, held across a whole rebuild, remote calls
// included (the ticket mutex may be taken under it). The incoming queue has its own lock and is never
// called with it held.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/ServerLink.h"
#include "messaging/ClientMsgQueue.h"
#include "messaging/Connection.h"
#include "messaging/OutgoingMsgQueue.h"
#include "velmokyr/session/Records.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

class MessagingState : public MessageConnectionHook {
public:
  // Installs itself as the link's message connection; the instance outlives it.
  MessagingState(DLLInstanceData& instance, ServerLink& link);
  // Ends a connection still held without telling the server, and uninstalls itself.
  ~MessagingState();
  MessagingState(const MessagingState&) = delete;
  MessagingState& operator=(const MessagingState&) = delete;

  std::shared_ptr<ClientMsgQueue> incomingQueue() const { return incoming_; }
  bool isConnected();
  // Makes the connection when there is none and re-attaches the model's queues. A failure to make it is
  // raised (no connection is then held); a queue the server refuses is dropped from the list; a lost
  // connection while re-attaching resets the link and is raised, the queues not yet re-attached kept.
  void ensureConnected();
  // ensureConnected, then the connection.
  std::shared_ptr<IConnection> getConnection();
  // ensureConnected, then the connection's outgoing queue (its limits start from the defaults).
  std::shared_ptr<OutgoingMsgQueue> getOutgoingMsgQueue();
  // The id of the current connection; empty when there is none.
  std::wstring getConnectionId();

  // The model's attached queues, in the order they were attached; each once.
  void addReconnectQueue(const std::wstring& queue);
  void removeReconnectQueue(const std::wstring& queue);
  std::vector<std::wstring> reconnectQueues();

  // The session the model declared itself part of (null: none), which the task acknowledgements name. Kept
  // under its own mutex; readers get a copy, so a replacement never meets a reader.
  void setSessionReference(const velmokyr::session::KYRSession* session);
  std::unique_ptr<velmokyr::session::KYRSession> sessionReference();

  // MessageConnectionHook, with the binding mutex held.
  void terminateConnection(bool skipServer) override;
  // The flag-8 messages still pending are kept and submitted first on the next connection, which the next
  // lookup makes even when the model attached no queues.
  void connectionLost() override;
  // A rebuild that fails here is logged, not raised: the caller's lookup was for another service, and the
  // next messaging need tries again.
  void afterRegisterLookup() override;

private:
  void createConnection();
  void endConnection(bool skipServer, bool carryOver);

  DLLInstanceData& instance_;
  ServerLink& link_;
  const std::shared_ptr<ClientMsgQueue> incoming_ = std::make_shared<ClientMsgQueue>();
  // Guarded by the binding mutex.
  std::shared_ptr<IConnection> connection_;
  std::shared_ptr<OutgoingMsgQueue> outgoing_;
  std::vector<std::wstring> reconnectQueues_;
  // Flag-8 messages of a connection lost before they went; at most one is sent, as they replace each other.
  std::vector<velmokyr::messaging::KYRMessageData> carried_;
  bool reconnecting_ = false;  // a rebuild is under way further up on the holding thread

  std::mutex sessionMutex_;
  std::unique_ptr<velmokyr::session::KYRSession> sessionReference_;
};

}  // namespace client
}  // namespace velmokyr
