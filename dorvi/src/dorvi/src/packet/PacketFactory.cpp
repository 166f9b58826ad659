/*
 * Builds the envelopes of outgoing calls, results and errors, and keeps the table that leads an
 * answer back to its waiting caller. A request with a handler puts that handler in the table under
 * a fresh completion id and writes the id into the packet; the answer brings the id back, and
 * retrieving the handler takes it out again. When the connection ends, the handlers still in the
 * table are woken and later registrations are refused. lock_ guards the table, the id counter and
 * the abandoned flag together.
 */
#include "DORVI/PacketFactory.h"

#include <cstdint>
#include <sstream>
#include <string>

#include <log4cxx/logger.h>

#include "DORVI/DispatchInfo.h"
#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/IInternalCompletionHandler.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/PacketHolder.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr packetFactoryLogger = log4cxx::Logger::getLogger("DORVI.Core.PacketFactory");

// The counter runs through the whole signed range; the step is done unsigned so the wrap is defined.
int nextId(int id) { return static_cast<int>(static_cast<uint32_t>(id) + 1u); }

}  // namespace

PacketFactory::PacketFactory(ICore* core, IPacketConnection* connection, IPacketProtocol* protocol)
    : core_(core), connection_(connection), protocol_(protocol) {}

PacketFactory::~PacketFactory() = default;

int PacketFactory::registerHandler(IInternalCompletionHandler* handler) {
  Common::AutoLock guard(lock_);
  // Tested under the lock that abandonPendingHandlers takes, so a handler either enters the table
  // in time to be woken or is refused here. Without this a caller could wait on a dead connection
  // forever.
  if (abandoned_) throw ConnectionLostException("Connection to remote object has been terminated", true);
  // After the counter wraps, an id may still belong to a call that is waiting. Such ids are
  // skipped, since storing under one would replace the other caller's handler.
  lastCompletionHandlerId_ = nextId(lastCompletionHandlerId_);
  while (handlers_.count(lastCompletionHandlerId_)) lastCompletionHandlerId_ = nextId(lastCompletionHandlerId_);
  handlers_[lastCompletionHandlerId_] = handler;
  return lastCompletionHandlerId_;
}

// A null handler makes a one-way call, which gets no completion id and no table entry. The
// envelope is written here; the caller owns the returned packet and adds the arguments after it.
IPacket* PacketFactory::createRequestPacket(const int& objectId, const MethodInfo& method,
                                            IInternalCompletionHandler* handler, bool priority) {
  LOG4CXX_TRACE(packetFactoryLogger, "createRequestPacket(" << objectId << ", '" << (method.name ? method.name : "") << "', "
                                               << static_cast<const void*>(handler) << " )");
  PacketHolder packet(protocol_->createOutPacket(connection_.get()));
  IPacketInserter& inserter = packet->getPacketInserter();
  DispatchInfoHack info;
  // The packet decides whether the method travels as a number or as text, so one factory serves
  // both kinds of protocol.
  const bool byId = packet->carriesMethodIds();
  if (!handler) {
    if (byId) {
      info.type = kDispatchNotify;
      info.notify.objectId = objectId;
      info.notify.methodId = method.id;
    } else {
      info.type = kDispatchNotifyByName;
      info.notifySA.objectId = objectId;
      info.notifySA.methodName = method.name ? method.name : "";
    }
  } else {
    // Registered before the packet leaves this method, so the answer cannot arrive ahead of its
    // table entry. Throws if the connection has already been abandoned.
    const int id = registerHandler(handler);
    if (byId) {
      info.type = kDispatchInvoke;
      info.invoke.objectId = objectId;
      info.invoke.methodId = method.id;
      info.invoke.completionHandlerId = id;
    } else {
      info.type = kDispatchInvokeByName;
      info.invokeSA.objectId = objectId;
      info.invokeSA.methodName = method.name ? method.name : "";
      info.invokeSA.completionHandlerId = id;
    }
  }
  // Priority is a shift of the type byte, not a field of its own: 'I' (0x49) becomes 0x69. The sum
  // is an int and is cast back to the byte.
  if (priority) info.type = static_cast<unsigned char>(info.type + kPriorityOffset);
  info.writeTo(inserter);
  return packet.release();
}

// The id is the one the remote caller chose, so this side's table is not touched. Only the
// envelope is written.
IPacket* PacketFactory::createResponsePacket(const int& completionHandlerId) {
  LOG4CXX_TRACE(packetFactoryLogger, "createResponsePacket(" << completionHandlerId << " )");
  PacketHolder packet(protocol_->createOutPacket(connection_.get()));
  DispatchInfoHack info;
  info.type = kDispatchResult;
  info.result.completionHandlerId = completionHandlerId;
  info.writeTo(packet->getPacketInserter());
  return packet.release();
}

void PacketFactory::sendErrorPacket(const int& completionHandlerId, int errorCode, const wchar_t* text) {
  // A null text becomes an empty message; constructing a wstring from a null pointer is undefined.
  const std::wstring message = text ? text : L"";
  LOG4CXX_TRACE(packetFactoryLogger, "sendErrorPacket(" << completionHandlerId << ", " << errorCode << ", '"
                                           << Common::wideToUtf8(message) << "' )");
  PacketHolder packet(protocol_->createOutPacket(connection_.get()));
  DispatchInfoHack info;
  info.type = kDispatchError;
  info.error.completionHandlerId = completionHandlerId;
  info.error.errorCode = errorCode;
  info.error.errorMsg = message;
  info.writeTo(packet->getPacketInserter());
  // Unlike the create methods, this one sends the packet itself, so the caller has nothing to
  // release.
  sendPacket(packet.release());
}

// Finding and removing are one step under the lock, so a handler is given out at most once. An
// unknown id, a repeated answer or one arriving after abandonment yields null, which the caller
// must check.
Common::SmartPtr<IInternalCompletionHandler> PacketFactory::retrieveCompletionHandler(const int& completionHandlerId) {
  LOG4CXX_TRACE(packetFactoryLogger, "retrieveCompletionHandler(" << completionHandlerId << " )");
  Common::SmartPtr<IInternalCompletionHandler> handler;
  Common::AutoLock guard(lock_);
  auto it = handlers_.find(completionHandlerId);
  if (it != handlers_.end()) {
    handler = std::move(it->second);
    handlers_.erase(it);
  }
  return handler;
}

void PacketFactory::sendPacket(IPacket* packet) { connection_->sendPacket(packet); }

IConnection* PacketFactory::getConnection() { return connection_.get(); }

void PacketFactory::abandonPendingHandlers(bool lost) {
  std::map<int, Common::SmartPtr<IInternalCompletionHandler>> abandoned;
  {
    Common::AutoLock guard(lock_);
    abandoned_ = true;
    // The map is ordered, so handlers are woken by ascending id. The lock stays held throughout,
    // which keeps an answer on another thread from retrieving a handler midway.
    for (auto& entry : handlers_) {
      if (lost) {
        entry.second->connectionLost();
      } else {
        entry.second->abandon();
      }
    }
    abandoned.swap(handlers_);
  }
  // The last references may free handlers; that happens outside the lock.
}

}  // namespace DORVI
