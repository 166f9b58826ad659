#pragma once

#include <string>

#include "DORVI/Export.h"
#include "net/IModule.h"
#include "platform/NetModule.h"

namespace DORVI {

// The network module of a core: "netrel2-vc141_x64_Release.dll" from the folder of the network base
// library (net_getModulePath), loaded on the first get(). One per connection store; destroying it unloads
// the module, so every object made by the module must be released first.
// Failure: get() throws std::runtime_error with the loader's texts, naming the file.
// Thread: one at a time.
class DORVI_API NetModuleLoader : public Platform::Module<net::IModule> {
public:
  NetModuleLoader();
  // Another file in the same folder (tests).
  explicit NetModuleLoader(const std::string& fileName);

  // The folder net_getModulePath names, read into a buffer of 1024 characters.
  static std::string moduleFolder();
};

}  // namespace DORVI
