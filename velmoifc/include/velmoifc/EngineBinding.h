#pragma once

#include <array>
#include <atomic>
#include <string>

#include "velmoifc/DynamicLib.h"
#include "velmoifc/EntryPoints.h"

namespace velmoifc_2_21 {

// The frame every binding object shares: the engine library, the event-hub library, and one cell per
// entry point, filled by name on first use.
//
// Thread: cells are atomic, so any number of threads may resolve and call at once; a name that is not
// found is looked up again on the next call. Failure: the constructor throws std::runtime_error
// "libvelmo not found" when a hub is wanted and the engine's file name is not an engine library's;
// `resolve` throws MethodNotSupportedException "<name> not found.".
class EngineBinding {
public:
  // `suffix`: 'A' or 'W' for the newest build, '\0' for the older ones. `withHub`: load the event-hub
  // library from the engine's folder.
  EngineBinding(const std::string& enginePath, char suffix, bool withHub);
  EngineBinding(const EngineBinding&) = delete;
  EngineBinding& operator=(const EngineBinding&) = delete;

  void* resolve(EntryPoint ep) {
    void* p = cells_[static_cast<int>(ep)].load(std::memory_order_acquire);
    return p != nullptr ? p : lookUp(ep);
  }
  template <class F>
  F function(EntryPoint ep) {
    return reinterpret_cast<F>(resolve(ep));
  }
  const std::string& name(EntryPoint ep) const { return names_[static_cast<int>(ep)]; }
  // How many times a name has been looked up in a library, found or not.
  int lookUpCount() const { return lookUps_.load(std::memory_order_relaxed); }

private:
  void* lookUp(EntryPoint ep);

  velmoifc_Common::DynamicLib engine_;
  velmoifc_Common::DynamicLib hub_;
  std::array<std::atomic<void*>, kEntryPointCount> cells_{};
  std::array<std::string, kEntryPointCount> names_;
  std::atomic<int> lookUps_{0};
};

}  // namespace velmoifc_2_21
