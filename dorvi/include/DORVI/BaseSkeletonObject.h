#pragma once

#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/ISkeletonObject.h"
#include "common/RefCnt.h"

namespace DORVI {

// Base of every generated skeleton: the activation id and a counted reference on the core it is activated
// in. getInterfaceName, notify, invoke and methodIdByName are left to the generated skeleton.
//
// Thread: activation changes come from the object registry; the fields are not locked, as the registry
// serialises activation and deactivation.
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
  int objectId_;
  Common::SmartPtr<ICore> core_;
};

}  // namespace DORVI
