/*
 * Turns a call on a remote object into a request that owns its packet: createRequest builds both,
 * the caller writes the arguments through getPacketInserter, and execute sends the packet. With a
 * completion handler, execute then waits for the outcome; without one it returns after sending and
 * only logs a failure. A request can be executed once, since execute gives its packet away.
 */
#include "DORVI/RemoteObject.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/PacketFactory.h"
#include "DORVI/PacketHolder.h"
#include "DORVI/RemoteInvocationCompletionHandler.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr notifyLogger = log4cxx::Logger::getLogger("DORVI.Core.RemoteNotifyRequest");

// The configuration's InvocationTimeout of the connection's core; the configuration's default when the
// connection serves no core any more.
int configuredTimeout(IPacketConnection* connection) {
  ICore* core = connection->getCore();
  const IConfig* config = core ? core->getConfig() : nullptr;
  return config ? config->getInvocationTimeout() : 5000;
}

}  // namespace

RemoteObject::RemoteObject(const int& objectId, IPacketConnection* connection)
    : objectId_(objectId), connection_(connection) {}

RemoteObject::~RemoteObject() = default;

IRemoteRequest* RemoteObject::createRequest(const MethodInfo& method, ICompletionHandler* handler, int timeout) {
  // The priority value travels in the timeout parameter. It becomes a flag of the packet and is
  // reset to 0, so a priority call with a handler waits for the configured time-out.
  const bool priority = timeout == kPriorityTimeout;
  if (priority) timeout = 0;
  Common::SmartPtr<PacketFactory> factory = connection_->getPacketFactory();
  if (!factory) throw ConnectionLostException("Connection to remote object has been terminated", true);
  if (!handler) {
    PacketHolder packet(factory->createRequestPacket(objectId_, method, nullptr, priority));
    IRemoteRequest* request = new RemoteNotifyRequest(packet.get(), connection_.get());
    // The holder lets go only once the request exists; letting go earlier would leak the packet if
    // the construction threw.
    packet.release();
    return request;
  }
  // Packet and request get the same completion object, so the answer to this packet reaches the
  // thread waiting in execute.
  Common::SmartPtr<RemoteInvocationCompletionHandler> completion(new RemoteInvocationCompletionHandler());
  PacketHolder packet(factory->createRequestPacket(objectId_, method, completion.get(), priority));
  if (timeout == 0) timeout = configuredTimeout(connection_.get());
  IRemoteRequest* request =
      new RemoteInvocationRequest(packet.get(), handler, connection_.get(), timeout, completion.get());
  packet.release();
  return request;
}

// Ids are compared together with the connection, so one object reached through two connections
// counts as two different ones.
bool RemoteObject::isSameObject(IRemoteObject* other) {
  if (!other) return false;
  return other->objectId() == objectId_ && other->getConnection() == getConnection();
}

const int& RemoteObject::objectId() const { return objectId_; }

IConnection* RemoteObject::getConnection() { return connection_.get(); }

RemoteInvocationRequest::RemoteInvocationRequest(IPacket* packet, ICompletionHandler* handler,
                                                 IPacketConnection* connection, int timeoutMs,
                                                 RemoteInvocationCompletionHandler* completion)
    : packet_(packet), handler_(handler), connection_(connection), timeoutMs_(timeoutMs), completion_(completion) {}

RemoteInvocationRequest::~RemoteInvocationRequest() {
  if (packet_) packet_->release();
}

IPacketInserter& RemoteInvocationRequest::getPacketInserter() { return packet_->getPacketInserter(); }

void RemoteInvocationRequest::execute() {
  IPacket* packet = packet_;
  // Cleared before sending, as the packet is handed over to sendPacket; the destructor must not
  // release it too, even when sending throws. The inserter must not be used after this.
  packet_ = nullptr;
  // Counted before the packet goes out and until the handler has returned, because wait lets a
  // caller read its own answer only if no other call is in progress. A call made from inside the
  // handler sees a count of 2 and leaves the reading to the reactor.
  const RemoteInvocationCompletionHandler::InProgress inProgress;
  connection_->sendPacket(packet);
  completion_->wait(handler_, timeoutMs_, connection_.get());
}

RemoteNotifyRequest::RemoteNotifyRequest(IPacket* packet, IPacketConnection* connection)
    : packet_(packet), connection_(connection) {}

RemoteNotifyRequest::~RemoteNotifyRequest() {
  if (packet_) packet_->release();
}

IPacketInserter& RemoteNotifyRequest::getPacketInserter() { return packet_->getPacketInserter(); }

// No handler exists to receive a failure, so even a lost connection ends in a log entry;
// createRequest can still throw.
void RemoteNotifyRequest::execute() {
  IPacket* packet = packet_;
  packet_ = nullptr;
  try {
    connection_->sendPacket(packet);
  } catch (const std::exception& e) {
    LOG4CXX_WARN(notifyLogger, "execute: swallowing exception: " << e.what());
  } catch (...) {
    LOG4CXX_WARN(notifyLogger, "execute: swallowing unknown exception");
  }
}

}  // namespace DORVI
