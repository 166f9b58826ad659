#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

// Hook around the life of each dispatcher thread, called on that thread.
class DORVI_API IDispatcherThreadScope : public virtual Common::IRefCnt {
public:
  // Before the thread's first packet.
  virtual void onEnter() = 0;
  // After its last packet.
  virtual void onLeave() = 0;
};

}  // namespace DORVI
