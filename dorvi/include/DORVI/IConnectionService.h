#pragma once

#include <string>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class ISkeletonObject;

// A listening endpoint of a core: other processes connect to it and reach the objects activated in the
// core through object URIs "<local URI>?<object id>".
//
// Ownership: the core's connection store holds every service until it is closed.
// Thread: any.
class DORVI_API IConnectionService : public virtual Common::IRefCnt {
public:
  // The URI the service listens on, with the host as the network module names it and the port actually
  // bound. Owned by the service.
  virtual const char* getLocalURI() = 0;
  // Stops listening; connections already made stay. A second close does nothing.
  virtual void close() = 0;
  // "<local URI>?<id>" for `skeleton`. Raises InvalidUseException for a null skeleton.
  virtual std::string object2uri(ISkeletonObject* skeleton) = 0;
};

}  // namespace DORVI
