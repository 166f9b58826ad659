#pragma once

#include <map>

#include "DORVI/Export.h"
#include "DORVI/IDispatchContext.h"
#include "DORVI/MethodInfo.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;
class IInternalCompletionHandler;
class IPacketConnection;
class IPacketProtocol;

// Makes every packet one connection sends, each opened with its dispatch envelope, and keeps the callers
// that wait for an answer on this connection under their completion-handler ids (first id 2).
//
// Ownership: holds references on the core, the connection and the protocol; the connection holds the
// factory and drops it when it closes. Thread: any; `lock_` guards the table and the counter and is held
// only for the map operation and while abandon runs (lock order: factory, then completion handler).
// Failure: encoding exceptions pass to the caller unchanged.
class DORVI_API PacketFactory : public virtual IDispatchContext {
public:
  PacketFactory(ICore* core, IPacketConnection* connection, IPacketProtocol* protocol);

  // A request with its envelope written: with a handler a call with answer registered under a new id
  // (before anything is sent), without one a call without answer. Owned by the caller. Once the waiting
  // callers were abandoned no caller is registered any more: ConnectionLostException.
  IPacket* createRequestPacket(const int& objectId, const MethodInfo& method, IInternalCompletionHandler* handler,
                               bool priority);
  // Abandons every waiting caller in ascending id order and empties the table for good.
  // `lost`: the connection ended from the other side (the callers raise ConnectionLostException) rather than
  // by its close operation (they raise RemoteException "abandoned").
  void abandonPendingHandlers(bool lost = false);

  Common::SmartPtr<IInternalCompletionHandler> retrieveCompletionHandler(const int& completionHandlerId) override;
  IPacket* createResponsePacket(const int& completionHandlerId) override;
  void sendErrorPacket(const int& completionHandlerId, int errorCode, const wchar_t* text) override;
  void sendPacket(IPacket* packet) override;
  IConnection* getConnection() override;

private:
  ~PacketFactory() override;
  int registerHandler(IInternalCompletionHandler* handler);

  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<IPacketConnection> connection_;
  Common::SmartPtr<IPacketProtocol> protocol_;
  Common::Lock lock_;
  std::map<int, Common::SmartPtr<IInternalCompletionHandler>> handlers_;
  int lastCompletionHandlerId_ = 1;
  // The connection has ended: a caller registered now would never be answered nor abandoned.
  bool abandoned_ = false;
};

}  // namespace DORVI
