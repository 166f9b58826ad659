#pragma once

// The client's end of the server's message relay: a client listener served through the instance's core, and
// the server-side connection bound to it, whose id and server listener this keeps. Outgoing messages and
// receipts go to that server listener.
//
// The id and the server listener are read and cleared under the connection's own mutex, and each send works
// on a copy taken under it, so terminate on one thread and a send on another never meet on a half-cleared
// field; a send that took its copy before terminate may still reach the server.

#include <memory>
#include <mutex>
#include <string>

#include "common/RefCnt.h"
#include "messaging/ClientListener.h"
#include "messaging/ClientMsgQueue.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/messaging/Services.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

class IConnection {
public:
  virtual ~IConnection() = default;
  // Ends the server-side connection (unless skipServerTerminate), forgets the id and the server listener and
  // deactivates the client listener. Never raises; may run more than once.
  virtual void terminate(bool skipServerTerminate) = 0;
  virtual std::wstring getConnectionId() = 0;
  // Stamp the connection's id into the message id and send; without a server listener, a warning and nothing.
  virtual void SendAsyncMessage(const velmokyr::authentication::KYRTicket& ticket,
                                velmokyr::messaging::KYRMessageData& message) = 0;
  virtual void NotifyMessageReceipt(const velmokyr::authentication::KYRTicket& ticket,
                                    velmokyr::messaging::KYRMessageId& messageId, const int& errorCode,
                                    const bool& remove) = 0;

  // Activates a new client listener over `queue` on the instance's core and asks the messaging service for a
  // server-side connection (retry rule of the remote calls: one renewal on error 200, one reset after a lost
  // connection). Every failure, a second lost connection included, is raised after the listener has been
  // deactivated again. The instance must outlive the connection.
  static std::shared_ptr<IConnection> create(std::shared_ptr<ClientMsgQueue> queue, DLLInstanceData& instance);
};

}  // namespace client
}  // namespace velmokyr
