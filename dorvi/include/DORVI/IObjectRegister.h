#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IRemoteObject;

// Finds named objects of a remote core.
class DORVI_API IObjectRegister : public virtual Common::IRefCnt {
public:
  // A new remote object (no reference taken) for the name, or null when the remote core has no object of
  // that name. A null name raises InvalidUseException; remote failures raise the call exceptions.
  virtual IRemoteObject* lookupRemoteObject(const char* name) = 0;
};

}  // namespace DORVI
