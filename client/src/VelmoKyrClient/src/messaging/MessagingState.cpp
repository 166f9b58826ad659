#include "messaging/MessagingState.h"

#include <log4cxx/logger.h>

#include <algorithm>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "instance/RemoteCall.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

MessagingState::MessagingState(DLLInstanceData& instance, ServerLink& link) : instance_(instance), link_(link) {
  link_.setMessageConnectionHook(this);
}

MessagingState::~MessagingState() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  terminateConnection(true);
  link_.setMessageConnectionHook(nullptr);
}

bool MessagingState::isConnected() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  const bool connected = connection_ != nullptr;
  LOG4CXX_TRACE(instanceLogger(), "IsConnected-->" << (connected ? "True" : "False"));
  return connected;
}

void MessagingState::createConnection() {
  LOG4CXX_TRACE(instanceLogger(), "createConnection");
  connection_ = IConnection::create(incoming_, instance_);
  DLLInstanceData* instance = &instance_;
  outgoing_ = std::make_shared<OutgoingMsgQueue>([instance] { return instance->getTicket(false); });
  outgoing_->start(connection_);
}

void MessagingState::terminateConnection(bool skipServer) {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  LOG4CXX_TRACE(instanceLogger(), "terminateConnection");
  // The sender is stopped and joined before the connection ends, so no send overlaps the terminate.
  std::shared_ptr<OutgoingMsgQueue> outgoing = std::move(outgoing_);
  outgoing_.reset();
  if (outgoing) outgoing->stop(!skipServer);
  std::shared_ptr<IConnection> connection = std::move(connection_);
  connection_.reset();
  if (connection) {
    connection->terminate(skipServer);
    LOG4CXX_TRACE(instanceLogger(), "terminateConnection: IsConnected()->" << (connection_ ? "True" : "False"));
  }
}

void MessagingState::ensureConnected() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  if (connection_ || reconnecting_) return;
  reconnecting_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{reconnecting_};
  LOG4CXX_INFO(instanceLogger(), "setting up a new connection to server, got " << reconnectQueues_.size()
                                                                       << " queues to reconnect");
  createConnection();
  const std::vector<std::wstring> queues = reconnectQueues_;
  for (const std::wstring& queue : queues) {
    bool refresh = false;
    for (int attempt = 1;; ++attempt) {
      try {
        const auto ticket = instance_.getTicket(refresh);
        instance_.getMessagingService()->AddQueueToConnection(ticket, queue.c_str(),
                                                               connection_->getConnectionId().c_str());
        break;
      } catch (const DORVI::ConnectionLostException&) {
        // The reset ends the connection just made: re-attaching to it is over. The queues stay listed for
        // the next rebuild rather than being refused one by one on a connection that no longer exists.
        link_.resetConnection();
        throw;
      } catch (const DORVI::UserException& e) {
        if (e.getErrorCode() == kTicketExpired && attempt == 1) {
          refresh = true;
          continue;
        }
        LOG4CXX_DEBUG(instanceLogger(), "Removing queue " << KYRCommon::wideStringToUtf8(queue)
                                                  << " while reconnecting: " << KYRCommon::wideStringToUtf8(e.whatW()));
        removeReconnectQueue(queue);
        break;
      } catch (const DORVI::Exception& e) {
        LOG4CXX_DEBUG(instanceLogger(), "Removing queue " << KYRCommon::wideStringToUtf8(queue)
                                                  << " while reconnecting: " << KYRCommon::wideStringToUtf8(e.whatW()));
        removeReconnectQueue(queue);
        break;
      }
    }
  }
  instance_.setLastError(0, L"");
}

std::shared_ptr<IConnection> MessagingState::getConnection() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  ensureConnected();
  return connection_;
}

std::shared_ptr<OutgoingMsgQueue> MessagingState::getOutgoingMsgQueue() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  ensureConnected();
  return outgoing_;
}

std::wstring MessagingState::getConnectionId() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  return connection_ ? connection_->getConnectionId() : std::wstring();
}

void MessagingState::addReconnectQueue(const std::wstring& queue) {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  if (std::find(reconnectQueues_.begin(), reconnectQueues_.end(), queue) == reconnectQueues_.end())
    reconnectQueues_.push_back(queue);
}

void MessagingState::removeReconnectQueue(const std::wstring& queue) {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  reconnectQueues_.erase(std::remove(reconnectQueues_.begin(), reconnectQueues_.end(), queue), reconnectQueues_.end());
}

std::vector<std::wstring> MessagingState::reconnectQueues() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  return reconnectQueues_;
}

void MessagingState::afterRegisterLookup() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  if (reconnectQueues_.empty()) return;
  try {
    ensureConnected();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "rebuilding the message connection failed: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "rebuilding the message connection failed");
  }
}

}  // namespace client
}  // namespace velmokyr
