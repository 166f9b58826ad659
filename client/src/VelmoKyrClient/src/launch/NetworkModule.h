#pragma once

// The client library's holder of the network module: the file "netrel2.dll" in the folder of the network
// base library, loaded by the first get() (never at construction) and unloaded when the holder goes.
// Failure, thread and order of release: as Platform::Module (platform/NetModule.h).

#include <string>

#include "net/IModule.h"
#include "platform/NetModule.h"

namespace net {

class Module : public Platform::Module<net::IModule> {
public:
  Module();
  ~Module() override;

  // The file name the client library loads.
  static const char* const kFileName;
};

}  // namespace net
