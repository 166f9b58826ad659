#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IProcessStartInfo;
class ISpawnedProcess;

// Starts processes that offer themselves back to this core under a cookie (ICore::registerAtGateway), for
// a resource resolver that parks a client's request until they do (IResolveResult::acceptSpawned).
// Thread: any.
class DORVI_API IProcessManager : public virtual Common::IRefCnt {
public:
  // Starts the program with "_DORVI_REGISTER_SERVER" (this core's loopback listen service, opened on first
  // use) and "_DORVI_REGISTER_COOKIE" (128 random bits, unique among the manager's children) in its
  // environment, which win over the start info's entries. The handle is returned without a reference taken
  // for the caller. Failure: InvalidUseException for null; InternalException "_spawnve: <system text>" when
  // the program cannot be started (nothing is kept then); the listen service's exceptions.
  virtual ISpawnedProcess* spawnProcess(IProcessStartInfo* processStartInfo) = 0;
  // Closes the listen service and forgets the started processes, which go on running.
  virtual void shutdown() = 0;
};

}  // namespace DORVI
