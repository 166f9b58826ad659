#pragma once

#include <map>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IConnection.h"
#include "DORVI/ISkeletonObject.h"
#include "DORVI/PacketDispatcherPool.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;
class ISkeletonObject;
class PacketDispatcherPool;

// One activated object: its id, interface name, activation site, the skeleton and the pool whose threads
// run its calls. A value, copied by the registry's readers.
struct DORVI_API ActivatedSkeleton {
  int objectId = 0;
  std::string name;
  std::string file;
  int line = 0;
  Common::SmartPtr<ISkeletonObject> skeleton;
  Common::SmartPtr<PacketDispatcherPool> pool;
  // The connections the object takes calls from; empty: every connection. Held so that a connection made
  // later at the same address is not taken for one of them.
  std::vector<Common::SmartPtr<IConnection>> connections;

  // Whether a call that arrived on `connection` may reach the object.
  bool admits(const IConnection* connection) const;

  // "'name'(id)", followed by ", activated from file(line)" when the line is positive.
  std::string toString() const;
};

// Maps object ids to activated skeletons. Ids come from a counter starting after 0 and are never handed
// out twice; -1 is given explicitly to the core's object store.
//
// Ownership: keeps every activated skeleton and its pool alive until it is unregistered. Thread: any;
// one lock guards the counter and the map; the skeleton's setActivation is called with it held, and no
// other lock of the library is taken under it. Failure: InvalidUseException with the registry unchanged.
class DORVI_API ObjectRegistry : public virtual Common::IRefCnt {
public:
  explicit ObjectRegistry(ICore* core);

  // Gives the skeleton the next id; raises when the skeleton already has an id.
  void Register(ISkeletonObject* skeleton, PacketDispatcherPool* pool, const char* file, int line);
  // Registers under the given id; raises when the id is taken.
  void Register(const int& objectId, ISkeletonObject* skeleton, PacketDispatcherPool* pool, const char* file,
                int line);
  void Unregister(ISkeletonObject* skeleton);
  // Adds `connection` to those the registered skeleton takes calls from (ICore2::bindToConnection).
  void Bind(ISkeletonObject* skeleton, IConnection* connection);
  bool getActivatedSkeleton(const int& objectId, ActivatedSkeleton& entry) const;
  // Whether any activated skeleton is bound to the pool.
  bool servesPool(const PacketDispatcherPool* pool) const;

private:
  ~ObjectRegistry() override;
  void Register_nolock(const int& objectId, ISkeletonObject* skeleton, PacketDispatcherPool* pool, const char* file,
                       int line);

  Common::SmartPtr<ICore> core_;
  mutable Common::Lock lock_;
  int lastObjectId_ = 0;
  std::map<int, ActivatedSkeleton> skeletons_;
};

}  // namespace DORVI
