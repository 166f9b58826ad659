/*
 * Loads a shared library by absolute path only and looks up its symbols, serialising lookups on
 * one object with a mutex.
 */
#include "velmoifc/DynamicLib.h"

namespace velmoifc_Common {

DynamicLib::DynamicLib(const char* path) {
  if (path != nullptr) load(path);
}

DynamicLib::~DynamicLib() { free(); }

bool DynamicLib::load(const char* path) {
  // A refused path still unloads whatever library was loaded before.
  if (path == nullptr || path[0] != '/') {
    lib_.unload();
    return false;
  }
  return lib_.load(path);
}

void DynamicLib::free() { lib_.unload(); }

void* DynamicLib::getProcAddress(const char* name) const {
  std::lock_guard<std::mutex> guard(lookup_);
  return lib_.symbol(name);
}

bool DynamicLib::isLoaded() const { return lib_.isLoaded(); }

}  // namespace velmoifc_Common
