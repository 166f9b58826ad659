#pragma once

#include "DORVI/Export.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteRequest.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICompletionHandler;
class IPacket;
class RemoteInvocationCompletionHandler;

// Client-side handle of an object of another core, reached through one connection.
//
// Ownership: holds the connection. Thread: any number of threads may make calls at once.
class DORVI_API RemoteObject : public virtual IRemoteObject {
public:
  RemoteObject(const int& objectId, IPacketConnection* connection);

  // Time-out -1337 makes a priority call with the configured time-out; 0 the configured time-out; other
  // values are milliseconds (0 or less after that: the answer must already be there). A closed connection
  // raises ConnectionLostException "Connection to remote object has been terminated" before anything is
  // sent or registered.
  IRemoteRequest* createRequest(const MethodInfo& method, ICompletionHandler* handler, int timeout) override;
  bool isSameObject(IRemoteObject* other) override;
  const int& objectId() const override;
  IConnection* getConnection() override;

  static const int kPriorityTimeout = -1337;

private:
  ~RemoteObject() override;
  const int objectId_;
  Common::SmartPtr<IPacketConnection> connection_;
};

// A call with answer: execute sends the packet and blocks in the completion slot.
class DORVI_API RemoteInvocationRequest : public virtual IRemoteRequest {
public:
  // Takes ownership of `packet`; `handler` stays the caller's.
  RemoteInvocationRequest(IPacket* packet, ICompletionHandler* handler, IPacketConnection* connection, int timeoutMs,
                          RemoteInvocationCompletionHandler* completion);
  IPacketInserter& getPacketInserter() override;
  void execute() override;
  int timeout() const { return timeoutMs_; }

private:
  ~RemoteInvocationRequest() override;
  IPacket* packet_;
  ICompletionHandler* handler_;
  Common::SmartPtr<IPacketConnection> connection_;
  const int timeoutMs_;
  Common::SmartPtr<RemoteInvocationCompletionHandler> completion_;
};

// A call without answer: execute sends the packet; failures are logged at WARN and never raised.
class DORVI_API RemoteNotifyRequest : public virtual IRemoteRequest {
public:
  RemoteNotifyRequest(IPacket* packet, IPacketConnection* connection);
  IPacketInserter& getPacketInserter() override;
  void execute() override;

private:
  ~RemoteNotifyRequest() override;
  IPacket* packet_;
  Common::SmartPtr<IPacketConnection> connection_;
};

}  // namespace DORVI
