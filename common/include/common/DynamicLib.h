#pragma once

#include <string>

#include "common/Export.h"

namespace Common {

// One shared library loaded by path (RTLD_NOW | RTLD_LOCAL), unloaded when the owner is destroyed.
// Callers give a folder and a file name; no search path of the process is consulted.
class COMMON_API DynamicLib {
public:
  DynamicLib() = default;
  explicit DynamicLib(const std::string& path) { load(path); }
  ~DynamicLib();
  DynamicLib(const DynamicLib&) = delete;
  DynamicLib& operator=(const DynamicLib&) = delete;
  DynamicLib(DynamicLib&& o) noexcept;
  DynamicLib& operator=(DynamicLib&& o) noexcept;

  // Unloads what was loaded, then loads `path`; false (with lastError()) when it cannot be loaded.
  bool load(const std::string& path);
  void unload();
  bool isLoaded() const { return handle_ != nullptr; }
  // The address of an exported symbol, or null.
  void* symbol(const char* name) const;
  template <class F>
  F function(const char* name) const { return reinterpret_cast<F>(symbol(name)); }
  // The loader's text for the last failure of load or symbol.
  const std::string& lastError() const { return error_; }

private:
  void* handle_ = nullptr;
  mutable std::string error_;
};

// The folder (without a trailing "/") of the shared object or program holding `address`; empty when
// unknown.
COMMON_API std::string moduleFolderOf(const void* address);
// The full path of the shared object holding `address`; empty when unknown.
COMMON_API std::string modulePathOf(const void* address);
// The folder of the running program, from /proc/self/exe.
COMMON_API std::string programFolder();

}  // namespace Common
