#pragma once

#include <atomic>
#include <deque>

#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/ISkeletonObject.h"
#include "common/RefCnt.h"

namespace DORVI {

// Base of every generated skeleton: the activation id and a counted reference on the core it is activated
// in. getInterfaceName, notify, invoke and methodIdByName are left to the generated skeleton.
//
// Thread: activation changes come from the object registry, which serialises them; dispatcher threads read
// the object id at any time meanwhile. objectId() hands out a reference, so each id the skeleton was given
// lives in a slot of its own that never changes once published and stays until the skeleton goes; the
// current slot is an atomic pointer.
class DORVI_API BaseSkeletonObject : public virtual ISkeletonObject {
public:
  BaseSkeletonObject();
  ~BaseSkeletonObject() override;

  void deactivate() override;
  ICore* getCore() override;
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameSkeleton(ISkeletonObject* other) override;
  bool isActivated() const override;
  void setActivation(const int& objectId, ICore* core) override;

private:
  std::atomic<const int*> objectId_;
  std::deque<int> ids_;  // written by setActivation only; deque keeps earlier slots in place
  Common::SmartPtr<ICore> core_;
};

}  // namespace DORVI
