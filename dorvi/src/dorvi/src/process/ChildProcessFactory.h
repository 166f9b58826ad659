#pragma once

#include <string>

#include "DORVI/IChildProcessFactory.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/SlaveMaster.h"
#include "common/Lock.h"

namespace DORVI {

class ChildProcess;
class MasterImpl;

// The core's factory of slave processes (see IChildProcessFactory). On first use it activates the master,
// names it in the core's object store and opens a listen service on the loopback interface.
//
// Ownership: holds the core until terminate. Thread: any. The factory's lock guards the master, the listen
// service and the core; the master's lock guards its table and is held across a creation's wait (released
// inside the wait). The two are never held together.
class ChildProcessFactory : public IChildProcessFactory {
public:
  ChildProcessFactory(ICore* core, const std::string& masterName);

  IChildProcess* createProcess(IProcessStartInfo* processStartInfo) override;

  // Ends the master: closes the listen service, takes the name back and deactivates it, lets go of the
  // core. Registered slaves notice through their heartbeats. A second call only logs.
  void terminate();
  // Tells the child's slave to end and waits for its unregistration.
  void onChildProcessClose(ChildProcess& child);

private:
  ~ChildProcessFactory() override;
  // The master and the listen service, made on first use.
  void startupMaster(Common::SmartPtr<MasterImpl>& master, std::string& masterURI, Common::SmartPtr<ICore>& core);
  void startNewProcess(IProcessStartInfo& info, const std::string& masterURI, const std::string& slaveId);

  Common::Lock lock_;
  Common::SmartPtr<ICore> core_;
  const std::string masterName_;
  Common::SmartPtr<MasterImpl> master_;
  Common::SmartPtr<IConnectionService> listenService_;
};

// A registered slave (see IChildProcess).
class ChildProcess : public IChildProcess {
public:
  ChildProcess(ICore* core, ChildProcessFactory* factory, SlaveMaster::ISlave* slave, const std::wstring& id);

  IObjectRegister* getObjectRegister() override;
  void close() override;

  SlaveMaster::ISlave* slave() const { return slave_.get(); }
  const std::wstring& id() const { return id_; }

private:
  ~ChildProcess() override;

  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<ChildProcessFactory> factory_;
  Common::SmartPtr<SlaveMaster::ISlave> slave_;
  const std::wstring id_;
  Common::Lock lock_;  // guards objectRegister_
  Common::SmartPtr<IObjectRegister> objectRegister_;
};

}  // namespace DORVI
