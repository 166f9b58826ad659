#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

// Base of every remote interface, implemented by client stubs and by server skeletons alike. Every
// generated interface adds getVersion (method id 1) as its fourth operation and its own methods after it.
class DORVI_API IObject : public virtual Common::IRefCnt {
public:
  // A stub answers the remote object's id; a skeleton its activation id (0 while not activated).
  virtual const int& objectId() const = 0;
  // On a stub the two-way call with method id 0; empty on a skeleton.
  virtual void heartbeat() = 0;
  virtual bool isSameObject(IObject* other) = 0;
};

}  // namespace DORVI
