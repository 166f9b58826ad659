#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IObjectRegister;
class IProcessStartInfo;

// A started slave process that has registered with this process's master.
class DORVI_API IChildProcess : public virtual Common::IRefCnt {
public:
  // The named objects of the slave's core, reached over the slave's own connection (no reference taken
  // for the caller; the handle keeps it).
  virtual IObjectRegister* getObjectRegister() = 0;
  // Tells the slave to end and waits, at most SlaveUnregisterTimeout, until it has unregistered. Raises
  // TimeOutException, or the exception of the call when the slave's connection is gone.
  virtual void close() = 0;
};

// Starts slave processes (programs that call ICore::run) and hands each back once it has registered.
// Thread: any; several creations may wait at once.
class DORVI_API IChildProcessFactory : public virtual Common::IRefCnt {
public:
  // Starts the program with "HBX_MASTER_URI", "HBX_MASTER_NAME" and "HBX_PROCID" in its environment (they
  // win over the start info's entries) and waits, at most SlaveRegisterTimeout, for its registration. The
  // handle is returned without a reference taken for the caller. Failure: InvalidUseException for null;
  // InternalException "_spawnve: <system text>" at once when the program cannot be started;
  // TimeOutException "timeout while waiting for child process to register".
  virtual IChildProcess* createProcess(IProcessStartInfo* processStartInfo) = 0;
};

}  // namespace DORVI
