#pragma once

#include "DORVI/Export.h"
#include "DORVI/IDispatcherThreadScope.h"
#include "common/RefCnt.h"

namespace DORVI {

// The core's hook around every dispatcher thread: the per-thread set-up selected by the configuration's
// CoInitModel (-1: none; this platform has no per-thread component runtime, so other values only log),
// then the application's own scope. Failures of the application's scope are logged at ERROR and go no
// further; the thread serves all the same.
//
// Thread: one scope serves every dispatcher thread; it holds no state that changes after construction.
class DORVI_API DefaultDispatcherThreadScope : public virtual IDispatcherThreadScope {
public:
  DefaultDispatcherThreadScope(int coInitModel, IDispatcherThreadScope* inner);
  void onEnter() override;
  void onLeave() override;

private:
  ~DefaultDispatcherThreadScope() override;
  const int coInitModel_;
  Common::SmartPtr<IDispatcherThreadScope> inner_;
};

}  // namespace DORVI
