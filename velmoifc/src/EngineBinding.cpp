/*
 * Opens the engine library and, on request, its signal hub, fixes the entry-point names for the
 * build's suffix, and then resolves addresses one at a time, keeping each found address in an
 * atomic cell.
 */
#include "velmoifc/EngineBinding.h"

#include "velmoifc/InterfaceFactory.h"
#include "velmoifc/iVelmoT.h"

namespace velmoifc_2_21 {

EngineBinding::EngineBinding(const std::string& enginePath, char suffix, bool withHub) {
  engine_.load(enginePath.c_str());
  if (withHub) hub_.load(SignalHubLibraryPath(enginePath).c_str());
  for (int i = 0; i < kEntryPointCount; ++i) names_[i] = entryPointName(static_cast<EntryPoint>(i), suffix);
}

void* EngineBinding::lookUp(EntryPoint ep) {
  const int i = static_cast<int>(ep);
  const velmoifc_Common::DynamicLib& lib = entryPointInfo(ep).inHub ? hub_ : engine_;
  lookUps_.fetch_add(1, std::memory_order_relaxed);
  void* p = lib.isLoaded() ? lib.getProcAddress(names_[i].c_str()) : nullptr;
  // Throwing before the store leaves the cell unchanged.
  if (p == nullptr) throw MethodNotSupportedException(names_[i] + " not found.");
  cells_[i].store(p, std::memory_order_release);
  return p;
}

}  // namespace velmoifc_2_21
