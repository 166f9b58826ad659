#include "DORVI/BaseSkeletonObject.h"

namespace DORVI {

BaseSkeletonObject::BaseSkeletonObject() : objectId_(0) {}

BaseSkeletonObject::~BaseSkeletonObject() = default;

void BaseSkeletonObject::deactivate() {
  // The core's deactivate clears our fields; hold the core until it returns.
  Common::SmartPtr<ICore> core = core_;
  if (objectId_ != 0 && core) core->deactivate(this);
}

ICore* BaseSkeletonObject::getCore() { return core_.get(); }

const int& BaseSkeletonObject::objectId() const { return objectId_; }

void BaseSkeletonObject::heartbeat() {}

bool BaseSkeletonObject::isSameSkeleton(ISkeletonObject* other) {
  return other == static_cast<ISkeletonObject*>(this);
}

bool BaseSkeletonObject::isActivated() const { return objectId_ != 0; }

void BaseSkeletonObject::setActivation(const int& objectId, ICore* core) {
  objectId_ = objectId;
  core_ = core;  // takes the new reference before dropping the old one
}

}  // namespace DORVI
