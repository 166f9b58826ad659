#include "DORVI/BaseSkeletonObject.h"

namespace DORVI {

namespace {
const int kNoObject = 0;
}

BaseSkeletonObject::BaseSkeletonObject() : objectId_(&kNoObject) {}

BaseSkeletonObject::~BaseSkeletonObject() = default;

void BaseSkeletonObject::deactivate() {
  // The core's deactivate clears our fields; hold the core until it returns.
  Common::SmartPtr<ICore> core = core_;
  if (objectId() != 0 && core) core->deactivate(this);
}

ICore* BaseSkeletonObject::getCore() { return core_.get(); }

const int& BaseSkeletonObject::objectId() const { return *objectId_.load(std::memory_order_acquire); }

void BaseSkeletonObject::heartbeat() {}

bool BaseSkeletonObject::isSameSkeleton(ISkeletonObject* other) {
  return other == static_cast<ISkeletonObject*>(this);
}

bool BaseSkeletonObject::isActivated() const { return objectId() != 0; }

void BaseSkeletonObject::setActivation(const int& objectId, ICore* core) {
  const int* slot = &kNoObject;
  if (objectId != 0) {
    ids_.push_back(objectId);
    slot = &ids_.back();
  }
  core_ = core;  // takes the new reference before dropping the old one
  objectId_.store(slot, std::memory_order_release);
}

}  // namespace DORVI
