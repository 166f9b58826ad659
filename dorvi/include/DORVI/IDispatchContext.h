#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IConnection;
class IInternalCompletionHandler;
class IPacket;

// What the dispatcher needs of the connection a packet came in on: the table of waiting callers and the
// way to answer. Implemented by the connection's packet factory.
//
// Thread: any; the implementation locks its own table.
class DORVI_API IDispatchContext : public virtual Common::IRefCnt {
public:
  // Takes the handler waiting under the id out of the table; null when nobody waits under it.
  virtual Common::SmartPtr<IInternalCompletionHandler> retrieveCompletionHandler(const int& completionHandlerId) = 0;
  // A new result answer with its envelope written, owned by the caller until sendPacket.
  virtual IPacket* createResponsePacket(const int& completionHandlerId) = 0;
  // Makes an error answer and sends it at once; a null text is sent empty.
  virtual void sendErrorPacket(const int& completionHandlerId, int errorCode, const wchar_t* text) = 0;
  // Hands a finished packet to the connection, which owns it from then on.
  virtual void sendPacket(IPacket* packet) = 0;
  virtual IConnection* getConnection() = 0;
};

}  // namespace DORVI
