#pragma once

#include <string>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class DispatchInfoHack;
class ICore;
class IDispatchContext;
class IPacket;
class ObjectRegistry;
class RemoteInvocationContext;
struct ActivatedSkeleton;

// Executes one received packet whose envelope has been read: runs a call on the addressed skeleton and
// sends its answer, or hands an answer to the caller waiting for it. Failures of served methods become
// error answers (a UserException keeps its code, others -2; an unknown object or method -1) and never leave
// `dispatch`.
//
// Ownership: `dispatch` takes over the packet. Thread: one thread per instance; each pool thread and the
// packet-handler thread own one.
class DORVI_API DirectDispatch {
public:
  DirectDispatch(ICore* core, ObjectRegistry* registry);
  virtual ~DirectDispatch();
  DirectDispatch(const DirectDispatch&) = delete;
  DirectDispatch& operator=(const DirectDispatch&) = delete;

  virtual void dispatch(IPacket* packet, IDispatchContext* context, const DispatchInfoHack& info);

  void dispatchInvoke(const ActivatedSkeleton& skeleton, const int& methodId, const int& completionHandlerId,
                      RemoteInvocationContext* context);
  void dispatchNotify(const ActivatedSkeleton& skeleton, const int& methodId, RemoteInvocationContext* context);
  void dispatchResult(const int& completionHandlerId, RemoteInvocationContext* context);
  void dispatchError(const int& completionHandlerId, const int& errorCode, const std::wstring& text,
                     RemoteInvocationContext* context);

private:
  void dispatchByName(const DispatchInfoHack& info, bool answered, RemoteInvocationContext* context);
  // The activated skeleton under `objectId` when the connection of `packet` may call it.
  bool findSkeleton(const int& objectId, IPacket* packet, ActivatedSkeleton& skeleton) const;

  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<ObjectRegistry> registry_;
};

}  // namespace DORVI
