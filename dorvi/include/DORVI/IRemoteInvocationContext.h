#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IConnection;
class ICore;
class IPacket;

// Which packet the current thread works on and where it came from, while a served method or a result
// handler runs.
class DORVI_API IRemoteInvocationContext : public virtual Common::IRefCnt {
public:
  virtual ICore* getCore() = 0;
  // The received packet: the call's request, or the result or error answer.
  virtual IPacket* getRequestPacket() = 0;
  // The answer being built for a call with answer; null when there is none or it has been sent.
  virtual IPacket* getResponsePacket() = 0;
  // The connection the packet came in on.
  virtual IConnection* getConnection() = 0;

  // The calling thread's current context, not counted: valid while it is set. Null on a thread that runs
  // no served method and no result handler.
  static IRemoteInvocationContext* current();
};

}  // namespace DORVI
