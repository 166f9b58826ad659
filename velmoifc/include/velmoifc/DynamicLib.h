#pragma once

#include <mutex>

#include "common/DynamicLib.h"

namespace velmoifc_Common {

// One library loaded into the process by its full path, freed with the handle. Only absolute paths are
// loaded: the loader's search path is never consulted, so the file that was chosen is the file that runs.
//
// Ownership: the handle owns one load count of the library. Thread: one owner; the cells that cache its
// entry points (velmoifc_2_21::EngineBinding) may be read by many threads.
// Failure: a failed load leaves the handle empty and reports only through `load`'s result.
class DynamicLib {
public:
  explicit DynamicLib(const char* path = nullptr);
  virtual ~DynamicLib();
  DynamicLib(const DynamicLib&) = delete;
  DynamicLib& operator=(const DynamicLib&) = delete;

  virtual bool load(const char* path);
  virtual void free();
  // The entry point's address, or null when it is not exported or nothing is loaded.
  virtual void* getProcAddress(const char* name) const;
  virtual bool isLoaded() const;

private:
  Common::DynamicLib lib_;
  // Look-ups record the loader's error text in the handle; threads resolving at once take turns.
  mutable std::mutex lookup_;
};

}  // namespace velmoifc_Common
