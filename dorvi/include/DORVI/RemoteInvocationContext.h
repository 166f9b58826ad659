#pragma once

#include "DORVI/Export.h"
#include "DORVI/IDispatchContext.h"
#include "DORVI/IRemoteInvocationContext.h"
#include "common/RefCnt.h"

namespace DORVI {

// The context of one dispatched packet. Owns the received packet and, while set, the answer being built;
// releases the answer (if still held), then the received packet, when the last reference goes.
//
// Thread: used by one thread at a time (the dispatching thread, then for a result the waiting caller).
class DORVI_API RemoteInvocationContext : public virtual IRemoteInvocationContext {
public:
  // Takes ownership of `requestPacket`.
  RemoteInvocationContext(ICore* core, IPacket* requestPacket, IDispatchContext* dispatchContext);

  ICore* getCore() override;
  IPacket* getRequestPacket() override;
  IPacket* getResponsePacket() override;
  IConnection* getConnection() override;

  IDispatchContext* getDispatchContext() const { return dispatchContext_.get(); }
  // Takes ownership of the answer being built (null: none).
  void setResponsePacket(IPacket* packet);
  // Gives the answer up to the caller, who sends it; the context no longer holds it.
  IPacket* takeResponsePacket();

  // Sets the calling thread's current context (null clears it); the previous value is not kept.
  static void setCurrent(RemoteInvocationContext* context);

private:
  ~RemoteInvocationContext() override;

  Common::SmartPtr<ICore> core_;
  IPacket* requestPacket_;
  IPacket* responsePacket_ = nullptr;
  Common::SmartPtr<IDispatchContext> dispatchContext_;
};

// Makes `context` the thread's current one for the life of the scope and clears it on every exit path.
class CurrentContextScope {
public:
  explicit CurrentContextScope(RemoteInvocationContext* context) { RemoteInvocationContext::setCurrent(context); }
  ~CurrentContextScope() { RemoteInvocationContext::setCurrent(nullptr); }
  CurrentContextScope(const CurrentContextScope&) = delete;
  CurrentContextScope& operator=(const CurrentContextScope&) = delete;
};

// Writes a new identifier of 36 characters in the form of a version-4 UUID plus a NUL into `buffer` (at
// least 37 bytes). The identifier is drawn from 128 random bits of the kernel's generator, so it is
// unguessable; it serves as registration cookie and child id. Never fails.
DORVI_API void generateUuid(char* buffer);

}  // namespace DORVI
