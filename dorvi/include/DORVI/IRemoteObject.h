#pragma once

#include "DORVI/Export.h"
#include "DORVI/MethodInfo.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICompletionHandler;
class IConnection;
class IRemoteRequest;

// Client-side handle of one object of another process, reached through one connection.
class DORVI_API IRemoteObject : public virtual Common::IRefCnt {
public:
  // A new request (no reference taken) with the envelope written: two-way with a handler, one-way with
  // null. A time-out of 0 means the configured InvocationTimeout; -1337 the same, as a priority call.
  virtual IRemoteRequest* createRequest(const MethodInfo& method, ICompletionHandler* handler, int timeout) = 0;
  // false for null; true when the other has the same id on the same connection.
  virtual bool isSameObject(IRemoteObject* other) = 0;
  virtual const int& objectId() const = 0;
  virtual IConnection* getConnection() = 0;
};

}  // namespace DORVI
