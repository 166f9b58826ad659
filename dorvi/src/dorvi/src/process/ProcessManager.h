#pragma once

#include <map>
#include <string>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IProcessManager.h"
#include "DORVI/IProcessStartInfo.h"
#include "DORVI/ISpawnedProcess.h"
#include "common/Lock.h"

namespace DORVI {

// A process started for the gateway flow: its start info, where it registers back and under which cookie.
class SpawnedProcess : public ISpawnedProcess {
public:
  SpawnedProcess(IProcessStartInfo* startInfo, const std::string& registerServer, const std::string& cookie);

  const char* getCookie() override;
  // Starts the program with the two registration entries set after the user's. Raises what startDetached
  // raises when the program cannot be started.
  void start();
  // Lets go of the start info.
  void shutdown();

private:
  ~SpawnedProcess() override;

  Common::Lock lock_;  // guards startInfo_
  Common::SmartPtr<IProcessStartInfo> startInfo_;
  const std::string registerServer_;
  const std::string cookie_;
};

// The core's process manager (see IProcessManager).
//
// Ownership: holds the core until shutdown; the table holds the spawned processes. Thread: any; the lock
// guards every field and is not held while a program starts.
class ProcessManager : public IProcessManager {
public:
  explicit ProcessManager(ICore* core);

  ISpawnedProcess* spawnProcess(IProcessStartInfo* processStartInfo) override;
  void shutdown() override;

private:
  ~ProcessManager() override;

  Common::Lock lock_;
  Common::SmartPtr<ICore> core_;
  std::map<std::string, Common::SmartPtr<SpawnedProcess>> spawned_;
  Common::SmartPtr<IConnectionService> listenService_;
};

}  // namespace DORVI
