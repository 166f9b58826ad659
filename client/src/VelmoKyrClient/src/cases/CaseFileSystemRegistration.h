#pragma once

// Making the case file system and handing it to the modelling system, which routes the paths under its
// prefix to it. A modelling system with a narrow interface gets it behind the narrow adapter.
//
// Ownership: the handle returned owns the registered object; dropping the last copy removes it from the
// modelling system and then destroys it (with every cached case file). Thread: the model's. Failure: a
// modelling system without the entry point (velmoifc_2_21::MethodNotSupportedException) gives a null
// handle and no error; any other failure of the binding passes through.

#include <functional>
#include <memory>

namespace SFS {

// The modelling system's side of the registration.
struct FileSystemRegistrar {
  std::function<bool()> isUnicode;
  std::function<int(void* fileSystem, bool flag)> add;
  std::function<int(void* fileSystem)> remove;
};

// The binding of the engine loaded in the process.
FileSystemRegistrar bindingRegistrar();

// The registered object (an IFileSystem, or an IFileSystemA for a narrow interface), or null.
std::shared_ptr<void> registerCaseFileSystem(const FileSystemRegistrar& registrar);

}  // namespace SFS
