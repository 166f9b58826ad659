#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class RemoteInvocationContext;

// The core's slot for the answer of one call, registered under the call's completion-handler id and filled
// by the dispatcher or by the connection's close.
class DORVI_API IInternalCompletionHandler : public virtual Common::IRefCnt {
public:
  // The answer arrived; the context holds the received result packet.
  virtual void setResult(RemoteInvocationContext* context) = 0;
  // The other side answered with an error (codes: >0 user exception, -1 not found, -2 other failure).
  virtual void setError(const int& errorCode, const wchar_t* text) = 0;
  // The call will never be answered: as setError with -3 and "abandoned".
  virtual void abandon() = 0;
  // The connection ended from the other side before the answer came: the waiting caller raises
  // ConnectionLostException at once instead of waiting out its time-out. Kept apart from every error code:
  // any code may come over the wire, and a peer's code keeps its meaning. A slot that cannot tell the two
  // apart treats the loss as abandonment.
  virtual void connectionLost() { abandon(); }
};

}  // namespace DORVI
