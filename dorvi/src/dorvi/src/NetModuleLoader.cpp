#include "NetModuleLoader.h"

#include "net/ModulePath.h"

namespace DORVI {

NetModuleLoader::NetModuleLoader() : NetModuleLoader(module::networkModuleFileName()) {}

NetModuleLoader::NetModuleLoader(const std::string& fileName) : module::Module<net::IModule>(fileName, moduleFolder()) {}

std::string NetModuleLoader::moduleFolder() {
  char folder[1024 + 1] = {};
  net_getModulePath(folder, 1024);
  return folder;
}

}  // namespace DORVI
