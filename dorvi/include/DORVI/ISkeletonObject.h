#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;
class IPacketExtractor;
class IPacketInserter;

// The server side of one object as the dispatcher sees it.
//
// Thread: notify and invoke run on a dispatcher-pool thread; skeletons guard their own state.
class DORVI_API ISkeletonObject : public virtual Common::IRefCnt {
public:
  // Asks the core the skeleton is activated in to deactivate it; nothing while not activated.
  virtual void deactivate() = 0;
  // The core the skeleton is activated in, or null (no reference taken for the caller).
  virtual ICore* getCore() = 0;
  virtual const int& objectId() const = 0;
  virtual const char* getInterfaceName() const = 0;
  // An empty hook nothing calls; it keeps its place in the table.
  virtual void heartbeat() = 0;
  virtual bool isSameSkeleton(ISkeletonObject* other) = 0;
  virtual bool isActivated() const = 0;
  // Runs a one-way method: reads the arguments and calls the implementation.
  virtual void notify(const int& methodId, IPacketExtractor& extractor) = 0;
  // Runs a two-way method: reads the arguments, calls the implementation, writes results and out-arguments.
  virtual void invoke(const int& methodId, IPacketExtractor& extractor, IPacketInserter& inserter) = 0;
  // Called by the object registry: the new id and core on registration, 0 and null on removal. A reference
  // on the new core is taken before the old one is released.
  virtual void setActivation(const int& objectId, ICore* core) = 0;
  // Raises std::runtime_error "method name not found" for an unknown name.
  virtual int methodIdByName(const char* methodName) = 0;
};

}  // namespace DORVI
