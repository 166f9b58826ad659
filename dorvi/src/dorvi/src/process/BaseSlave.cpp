#include "BaseSlave.h"

#include <cstdlib>

#include <log4cxx/logger.h>

#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "LocaleText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr baseSlaveLogger = log4cxx::Logger::getLogger("DORVI.BaseSlave");

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

SlaveEnvironment SlaveEnvironment::fromProcess() {
  return SlaveEnvironment{variable("HBX_MASTER_URI"), variable("HBX_MASTER_NAME"), variable("HBX_PROCID")};
}

BaseSlave::BaseSlave(ICore* core, ISlaveProcess* slaveProcess, const SlaveEnvironment& environment)
    : environment_(environment), core_(core), slaveProcess_(slaveProcess), condition_(&lock_) {}

BaseSlave::~BaseSlave() = default;

int BaseSlave::run() {
  LOG4CXX_TRACE(baseSlaveLogger, "run");
  try {
    return runSteps();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(baseSlaveLogger, "run: " << e.what());
    {
      Common::AutoLock guard(lock_);
      result_ = -3;
    }
    // Left activated, this object and the core would hold each other for good.
    try {
      if (isActivated()) core_->deactivate(this);
    } catch (const std::exception& again) {
      LOG4CXX_WARN(baseSlaveLogger, "run: " << again.what());
    }
    return -3;
  }
}

int BaseSlave::runSteps() {
  core_->activate(this, __FILE__, __LINE__);
  LOG4CXX_TRACE(baseSlaveLogger, "requesting object '" << environment_.masterName << "' @ '" << environment_.masterURI << "'");
  Common::SmartPtr<IObjectRegister> masters(core_->getRemoteObjectRegister(environment_.masterURI.c_str(), nullptr));
  Common::SmartPtr<IRemoteObject> remote(masters->lookupRemoteObject(environment_.masterName.c_str()));
  if (!remote) {
    LOG4CXX_ERROR(baseSlaveLogger, "error: unable to retrieve master with name '" << environment_.masterName << "'");
    // Not finding the master is a failure, never the code of a regular end.
    {
      Common::AutoLock guard(lock_);
      result_ = -1;
    }
    core_->deactivate(this);
    return -1;
  }
  LOG4CXX_TRACE(baseSlaveLogger, "narrowing down the MasterStub");
  Common::SmartPtr<SlaveMaster::IMaster> master(SlaveMaster::MasterStub::create(remote.get()));
  slaveProcess_->startup(core_.get());

  bool registered = false;
  try {
    LOG4CXX_TRACE(baseSlaveLogger, "registering with master");
    const std::wstring id = localeWiden(environment_.procId.c_str());
    master->registerSlave(this, id.c_str());
    registered = true;
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(baseSlaveLogger, "run: " << e.what());
    Common::AutoLock guard(lock_);
    result_ = -4;
  }

  bool lost = false;
  if (registered) {
    LOG4CXX_TRACE(baseSlaveLogger, "setting up heartbeat monitoring");
    Common::SmartPtr<IHeartbeatMonitor> monitor(core_->addHeartbeatMonitor(master.get(), remote.get(), this, nullptr));
    LOG4CXX_TRACE(baseSlaveLogger, "awaiting termination signal");
    {
      Common::AutoLock guard(lock_);
      heartbeatMonitor_ = monitor;
      while (!terminateRequested_) condition_.Wait();
      lost = masterLost_;
    }
    if (!lost) {
      LOG4CXX_TRACE(baseSlaveLogger, "terminating heartbeat monitoring");
      monitor->cancel();
      LOG4CXX_INFO(baseSlaveLogger, "unregistering with master");
      master->unregisterSlave(localeWiden(environment_.procId.c_str()).c_str());
    }
    Common::AutoLock guard(lock_);
    heartbeatMonitor_.reset();
  }
  slaveProcess_->shutdown(core_.get());
  master.reset();
  core_->deactivate(this);
  Common::AutoLock guard(lock_);
  return result_;
}

void BaseSlave::terminate() {
  LOG4CXX_TRACE(baseSlaveLogger, "terminate");
  Common::AutoLock guard(lock_);
  terminateRequested_ = true;
  condition_.Signal();
}

void BaseSlave::heartbeatSuccess(IObject*, void*) {
  LOG4CXX_TRACE(baseSlaveLogger, "heartbeatSuccess");
  slaveProcess_->heartbeatSuccess();
}

bool BaseSlave::heartbeatFail(IObject*, void*) {
  LOG4CXX_TRACE(baseSlaveLogger, "heartbeatFail");
  // The loss is recorded first, so a terminate that wakes the run meanwhile still ends it as a lost
  // master (no unregistration towards a master that is gone). The slave program runs outside the lock: it
  // may call back into this object, or wait for a thread that does, without deadlocking the run.
  {
    Common::AutoLock guard(lock_);
    masterLost_ = true;
    result_ = -2;
  }
  slaveProcess_->heartbeatFail();
  Common::AutoLock guard(lock_);
  terminateRequested_ = true;
  condition_.Signal();
  return false;
}

void BaseSlave::heartbeatCancelled(IObject*, void*) {}

}  // namespace DORVI
