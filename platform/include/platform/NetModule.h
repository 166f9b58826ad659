#pragma once

#include <string>

#include "common/DynamicLib.h"

namespace Platform {

// Loads a plug-in library by folder and file name (never through a search path) on first use, binds its
// export "GetModule" and keeps the object it returns until the holder is destroyed, which unloads the
// library. Every object obtained from the module object must be released before that.
// Failure: std::runtime_error "Unable to load '<file>'", "Unable to retrieve procedure address of
// 'GetModule' from '<file>'", "Unable to obtain Module object by invoking 'GetModule' from '<file>'"
// (the texts name the file, not the folder); the holder stays unloaded and the next use tries again.
// Thread: no lock; one thread at a time.
class ModuleBase {
public:
  ModuleBase(std::string fileName, std::string folder);
  ModuleBase(const ModuleBase&) = delete;
  ModuleBase& operator=(const ModuleBase&) = delete;

  // Loads the library and binds the module object; throws std::runtime_error on failure.
  void load();
  void unload();
  bool isLoaded() const { return module_ != nullptr; }
  const std::string& fileName() const { return fileName_; }
  const std::string& folder() const { return folder_; }
  // The loader's own text for the last failure to load (for diagnostics; not part of the thrown text).
  const std::string& loaderError() const { return library_.lastError(); }

protected:
  ~ModuleBase();
  void* object();

private:
  std::string fileName_;
  std::string folder_;
  Common::DynamicLib library_;
  void* module_ = nullptr;
};

// Gives the module object its type.
template <class T>
class Module : public ModuleBase {
public:
  using ModuleBase::ModuleBase;
  virtual ~Module() = default;

  // The module object, loading the library first when needed.
  T* get() { return static_cast<T*>(object()); }
};

// The file name of the network module that dorvi and javahost load: "netrel2" "-" toolset "_" platform
// "_" configuration ".dll".
std::string networkModuleFileName();

}  // namespace Platform
