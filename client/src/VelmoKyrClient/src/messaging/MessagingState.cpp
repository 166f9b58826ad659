/*
 * Keeps a message connection and its outgoing queue for one client instance and rebuilds the pair
 * after a loss. The getters go through ensureConnected, which creates the pair, submits messages
 * carried over from a lost connection and then re-attaches the remembered queues. Both ways of
 * ending run through endConnection, which either carries pending messages to the next pair or
 * drops them. Methods here call each other with the binding mutex held, so it must be re-entrant
 * on one thread. The session reference stands apart under its own mutex.
 */
#include "messaging/MessagingState.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <sstream>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

// The hook is installed in the body, once every member is built, because the link may call back
// through it.
MessagingState::MessagingState(DLLInstanceData& instance, ServerLink& link) : instance_(instance), link_(link) {
  link_.setMessageConnectionHook(this);
}

// The connection is ended before the hook is removed, all under one lock. Messages still carried
// over are dropped here with a warning.
MessagingState::~MessagingState() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  terminateConnection(true);
  link_.setMessageConnectionHook(nullptr);
}

// Tells only whether a connection object is held; the server is not asked.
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
  // The queue gets a callable rather than a ticket value, so it depends on the instance staying
  // alive as long as the queue may call it.
  outgoing_ = std::make_shared<OutgoingMsgQueue>([instance] { return instance->getTicket(false); });
  outgoing_->start(connection_);
  if (!carried_.empty()) {
    LOG4CXX_INFO(instanceLogger(), "createConnection: sending " << carried_.size()
                                                                << " replacing message(s) left by the lost connection");
    // Flag 8: each returns at once, and a newer one takes the place of an older one still waiting.
    for (const auto& message : carried_) outgoing_->submit(message);
    // Cleared only after the submits, so a failure to create the connection leaves the messages
    // for the next attempt.
    carried_.clear();
  }
}

void MessagingState::terminateConnection(bool skipServer) { endConnection(skipServer, false); }

void MessagingState::connectionLost() { endConnection(true, true); }

void MessagingState::endConnection(bool skipServer, bool carryOver) {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  LOG4CXX_TRACE(instanceLogger(), "terminateConnection");
  // The sender is stopped and joined before the connection ends, so no send overlaps the terminate.
  std::shared_ptr<OutgoingMsgQueue> outgoing = std::move(outgoing_);
  outgoing_.reset();
  if (outgoing) outgoing->stop(!skipServer, carryOver ? &carried_ : nullptr);
  // Reached with messages when a connection was lost and no new one took them. With one left over,
  // a plain terminate logs "1 pending" with its id and forgets it.
  if (!carryOver && !carried_.empty()) {
    std::ostringstream ids;
    for (const auto& message : carried_) ids << " '" << KYRCommon::wideStringToUtf8(message.messageId.msgId) << "'";
    LOG4CXX_WARN(instanceLogger(), "terminateConnection: messages left by a lost connection will NOT be transmitted: "
                                       << carried_.size() << " pending:" << ids.str());
    carried_.clear();
  }
  // The member is emptied before terminate runs, so a nested call finds no connection to end a
  // second time.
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
  // Resets the flag on a throw too; left set, it would make every later call return at the check
  // above without connecting.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{reconnecting_};
  LOG4CXX_INFO(instanceLogger(), "setting up a new connection to server, got " << reconnectQueues_.size()
                                                                       << " queues to reconnect");
  createConnection();
  // A copy, because removeReconnectQueue erases from the member list during this loop.
  const std::vector<std::wstring> queues = reconnectQueues_;
  for (const std::wstring& queue : queues) {
    bool refresh = false;
    // At most two attempts per queue: if the first is refused with kTicketExpired, the second asks
    // for a refreshed ticket. A second expiry is treated like other refusals and drops the queue.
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
  // Reached also when queues were dropped, so a completed rebuild leaves no last error behind; a
  // lost connection throws past it.
  instance_.setLastError(0, L"");
}

// The outer lock spans both steps, so no other thread can end the connection between making and
// returning it. The caller shares ownership, but the connection may still be terminated later.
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

// Does not connect, unlike getConnection.
std::wstring MessagingState::getConnectionId() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  return connection_ ? connection_->getConnectionId() : std::wstring();
}

// Only records the queue for later rebuilds; attaching it to the current connection is not done
// here.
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

// Stores a copy, so the caller keeps its own object. The separate mutex spares readers from
// waiting while a rebuild holds the binding mutex across remote calls.
void MessagingState::setSessionReference(const velmokyr::session::KYRSession* session) {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  sessionReference_ = session ? std::make_unique<velmokyr::session::KYRSession>(*session) : nullptr;
}

std::unique_ptr<velmokyr::session::KYRSession> MessagingState::sessionReference() {
  std::lock_guard<std::mutex> lock(sessionMutex_);
  return sessionReference_ ? std::make_unique<velmokyr::session::KYRSession>(*sessionReference_) : nullptr;
}

void MessagingState::afterRegisterLookup() {
  std::lock_guard<BindingMutex> lock(link_.bindingMutex());
  // With nothing to restore, connecting is left to the first real need. One carried message is
  // enough to go on, even with no queues listed.
  if (reconnectQueues_.empty() && carried_.empty()) return;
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
