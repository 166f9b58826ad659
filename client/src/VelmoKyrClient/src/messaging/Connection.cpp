/*
 * Registers a client listener with the server's messaging service and sends messages and receipts
 * through the server listener it gets back. IConnection::create builds the object and runs
 * commence; if that fails, terminate undoes what was done. Remote calls run outside the mutex,
 * which protects only the stored id and server listener, so a slow server does not block threads
 * that ask for the id.
 */
#include "messaging/Connection.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"

namespace velmokyr {
namespace client {

namespace {

log4cxx::LoggerPtr connectionLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Connection");
  return l;
}

using Remote = Common::SmartPtr<velmokyr::messaging::IMessageListenerService>;

class Connection final : public IConnection {
public:
  explicit Connection(DLLInstanceData& instance) : instance_(instance) {}

  void commence(std::shared_ptr<ClientMsgQueue> queue) {
    LOG4CXX_TRACE(connectionLogger(), "commence()");
    // Stored in the member before anything can fail remotely, so that terminate finds it and
    // deactivates it when a later step throws.
    listener_ = Common::SmartPtr<ClientListener>(new ClientListener(std::move(queue)));
    // Active before it travels to the server as an object reference.
    instance_.getCore()->activate(listener_.get(), nullptr, 0);
    // The lambda may run more than once, with a renewed ticket or after a reset, and offers the
    // same listener each time.
    const velmokyr::messaging::KYRConnectionInfo info = callWithTicket(instance_, [&](const auto& ticket) {
      return instance_.getMessagingService()->CreateConnection(ticket, listener_.get());
    });
    // Taken only after the server has answered; the id and the server listener are then published
    // together, so no send sees one without the other.
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = info.id;
    remote_ = info.remote;
  }

  void terminate(bool skipServerTerminate) override {
    LOG4CXX_TRACE(connectionLogger(), "terminate(bSkipServerTerminate = " << (skipServerTerminate ? "true" : "false") << ")");
    if (skipServerTerminate) {
      LOG4CXX_WARN(connectionLogger(), "terminate: skipping unregister with server");
    } else {
      // Works on a copy, because the mutex is not held during the remote call and the text must
      // stay valid through a retry.
      const std::wstring id = getConnectionId();
      try {
        callWithTicket(instance_, [&](const auto& ticket) {
          return instance_.getMessagingService()->TerminateConnection(ticket, id.c_str());
        });
      } catch (const DORVI::ConnectionLostException&) {
        // Lost twice: the server has no such connection to end any more.
      } catch (const DORVI::Exception& e) {
        // Logged and not passed on, so that the local clean-up below runs even when the server
        // refuses.
        LOG4CXX_ERROR(connectionLogger(), "terminate: exception caught: " << KYRCommon::wideStringToUtf8(e.whatW()));
      } catch (...) {
        LOG4CXX_ERROR(connectionLogger(), "terminate: unknown exception caught ");
      }
    }
    {
      // Cleared before the listener is deactivated: a send that starts from here on finds no
      // server listener and is dropped with a warning.
      std::lock_guard<std::mutex> lock(mutex_);
      remote_.reset();
      id_.clear();
    }
    // Null on a repeated call, or when commence failed before making the listener.
    if (listener_) {
      LOG4CXX_TRACE(connectionLogger(), "terminate: deactivating ClientListener");
      listener_->deactivate();
      listener_.reset();
    }
  }

  // Returns a copy made under the mutex; empty before commence has finished and after terminate.
  std::wstring getConnectionId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
  }

  void SendAsyncMessage(const velmokyr::authentication::KYRTicket& ticket,
                        velmokyr::messaging::KYRMessageData& message) override {
    Remote remote;
    // Overwrites whatever connection id the caller's message had, and the caller sees the change.
    // Without a server listener the message is left untouched and the caller gets no error, only
    // the log entry.
    if (!current(remote, message.messageId.connectionId)) {
      LOG4CXX_WARN(connectionLogger(), "SendAsyncMessage: m_Remote = <nullptr>");
      return;
    }
    remote->SendAsyncMessage(ticket, message);
  }

  void NotifyMessageReceipt(const velmokyr::authentication::KYRTicket& ticket,
                            velmokyr::messaging::KYRMessageId& messageId, const int& errorCode,
                            const bool& remove) override {
    Remote remote;
    if (!current(remote, messageId.connectionId)) {
      LOG4CXX_WARN(connectionLogger(), "NotifyMessageReceipt: m_Remote = <nullptr>");
      return;
    }
    remote->NotifyMessageReceipt(ticket, messageId, errorCode, remove);
  }

private:
  // A copy of the server listener and the id stamped into `connectionId`; false without a server listener.
  bool current(Remote& remote, std::wstring& connectionId) {
    // One lock covers both reads, so the id belongs to the same connection as the server listener.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!remote_) return false;
    // The copied smart pointer holds its own reference, so a terminate during the send does not
    // release the listener under it.
    remote = remote_;
    connectionId = id_;
    return true;
  }

  DLLInstanceData& instance_;
  std::mutex mutex_;  // guards id_ and remote_
  std::wstring id_;
  Remote remote_;
  Common::SmartPtr<ClientListener> listener_;  // touched only by commence and terminate, never at once
};

}  // namespace

std::shared_ptr<IConnection> IConnection::create(std::shared_ptr<ClientMsgQueue> queue, DLLInstanceData& instance) {
  LOG4CXX_INFO(connectionLogger(), "create()");
  auto connection = std::make_shared<Connection>(instance);
  try {
    connection->commence(std::move(queue));
  } catch (...) {
    // The server call is skipped because commence stored no connection id to end; only the local
    // listener needs undoing. The bare throw then passes on the original exception.
    connection->terminate(true);
    throw;
  }
  return connection;
}

}  // namespace client
}  // namespace velmokyr
