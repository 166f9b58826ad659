/*
 * Loads a library from an explicit folder on first use and hands out the object its GetModule
 * function returns. A null module_ means not loaded, which makes object() call load(). Nothing
 * here locks, so threads sharing an instance must take turns.
 */
#include "platform/NetModule.h"

#include <stdexcept>
#include <utility>

namespace Platform {

ModuleBase::ModuleBase(std::string fileName, std::string folder)
    : fileName_(std::move(fileName)), folder_(std::move(folder)) {}

ModuleBase::~ModuleBase() { unload(); }

void ModuleBase::load() {
  if (module_ != nullptr) return;
  const std::string path = folder_.empty() ? fileName_ : folder_ + "/" + fileName_;
  // dlopen would search the process's library path for a bare name; only an explicit folder is used.
  if (folder_.empty() || !library_.load(path)) throw std::runtime_error("Unable to load '" + fileName_ + "'");
  using GetModule = void* (*)();
  auto getModule = library_.function<GetModule>("GetModule");
  if (getModule == nullptr) {
    // module_ is still null here, so the next object() tries the whole load again.
    library_.unload();
    throw std::runtime_error("Unable to retrieve procedure address of 'GetModule' from '" + fileName_ + "'");
  }
  void* object = getModule();
  if (object == nullptr) {
    library_.unload();
    throw std::runtime_error("Unable to obtain Module object by invoking 'GetModule' from '" + fileName_ + "'");
  }
  module_ = object;
}

// Pointers got from object() must not be used after this, as the library behind them is given up.
void ModuleBase::unload() {
  module_ = nullptr;
  library_.unload();
}

void* ModuleBase::object() {
  if (module_ == nullptr) load();
  return module_;
}

std::string networkModuleFileName() {
  // Joined: "netrel2-vc141_x64_Release.dll".
  return std::string("netrel2") + "-" + "vc141" + "_" + "x64" + "_" + "Release" + ".dll";
}

}  // namespace Platform
