/*
 * Hands the base class the platform's module file name, or a given one, with the folder from
 * net::moduleFolder().
 */
#include "NetModuleLoader.h"

#include "net/ModulePath.h"

namespace DORVI {

NetModuleLoader::NetModuleLoader() : NetModuleLoader(Platform::networkModuleFileName()) {}

NetModuleLoader::NetModuleLoader(const std::string& fileName) : Platform::Module<net::IModule>(fileName, moduleFolder()) {}

std::string NetModuleLoader::moduleFolder() { return net::moduleFolder(); }

}  // namespace DORVI
