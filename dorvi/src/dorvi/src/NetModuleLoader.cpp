/*
 * Binds the generic module loader to the network module's interface, supplying the default file
 * name and the folder to load from.
 */
#include "NetModuleLoader.h"

#include "net/ModulePath.h"

namespace DORVI {

NetModuleLoader::NetModuleLoader() : NetModuleLoader(module::networkModuleFileName()) {}

NetModuleLoader::NetModuleLoader(const std::string& fileName) : module::Module<net::IModule>(fileName, moduleFolder()) {}

std::string NetModuleLoader::moduleFolder() { return net::moduleFolder(); }

}  // namespace DORVI
