/*
 * Starts a program as a slave process and returns only once that program has registered with this
 * process's master. createProcess gets the shared master from startupMaster, announces a fresh id
 * to it, starts the program with the master's URI, name and that id in its environment, and waits
 * for the id to register. The resulting ChildProcess keeps the slave's proxy and closes through
 * the factory, which ends the slave and waits for the id to leave the master's table. After
 * terminate, both creating and closing are refused.
 */
#include "ChildProcessFactory.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnection.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IProcessStartInfo.h"
#include "DORVI/IRemoteObject.h"
#include "LocaleText.h"
#include "MasterImpl.h"
#include "ProcessStart.h"
#include "RandomText.h"
#include "NullableText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr childProcessFactoryLogger = log4cxx::Logger::getLogger("DORVI.Core.ChildProcessFactory");
log4cxx::LoggerPtr childLogger = log4cxx::Logger::getLogger("DORVI.ChildProcess");

// Text that the locale cannot express is logged as "?" instead of failing the call that logs it.
std::string narrow(const std::wstring& text) { return localeNarrow(text.c_str()).value_or("?"); }

// A program path written in double quotes is started without them; argument 0 stays as given.
std::string programPath(const std::string& argument0) {
  // The size check keeps a lone quote, which is both first and last character, from being
  // stripped. As an example, "/a b" in quotes is 6 characters, so 4 are taken from index 1.
  if (argument0.size() >= 2 && argument0.front() == '"' && argument0.back() == '"')
    return argument0.substr(1, argument0.size() - 2);
  return argument0;
}

}  // namespace

ChildProcessFactory::ChildProcessFactory(ICore* core, const std::string& masterName)
    : core_(core), masterName_(masterName) {}

ChildProcessFactory::~ChildProcessFactory() = default;

IChildProcess* ChildProcessFactory::createProcess(IProcessStartInfo* processStartInfo) {
  if (!processStartInfo)
    throw InvalidUseException("IChildProcessFactory::createProcess: argument 'processStartInfo' should not be null",
                              true);
  LOG4CXX_TRACE(childProcessFactoryLogger, "startProcess('" << text(processStartInfo->getArgument(0)) << "' )");
  Common::SmartPtr<MasterImpl> master;
  Common::SmartPtr<ICore> core;
  std::string masterURI;
  // The local references keep master and core alive through the wait below, even if terminate runs
  // meanwhile on another thread.
  startupMaster(master, masterURI, core);

  const std::string id = registrationToken();
  const std::wstring wideId(id.begin(), id.end());  // the id is ASCII
  const int timeout = core->getConfig()->getSlaveRegisterTimeout();
  Common::SmartPtr<SlaveMaster::ISlave> slave;
  {
    // registerSlave takes this same lock, so even a very fast slave can enter the table only once
    // the wait below releases it. The expectation is in place by then.
    Common::AutoLock guard(master->lock());
    master->expectSlave(wideId);
    // A program that cannot be started raises here at once instead of showing as a registration time-out.
    try {
      startNewProcess(*processStartInfo, masterURI, id);
    } catch (...) {
      // Only a registration or an expired wait would otherwise remove the expectation, and neither
      // follows a failed start.
      master->forgetSlave(wideId);
      throw;
    }
    // The reference is taken while the lock is still held, because the table's own may be dropped
    // by an unregistration right after.
    slave = master->awaitSlaveRegistered(wideId, timeout);
  }
  LOG4CXX_TRACE(childProcessFactoryLogger, "created slave '" << id << "'");
  return new ChildProcess(core.get(), this, slave.get(), wideId);
}

void ChildProcessFactory::startupMaster(Common::SmartPtr<MasterImpl>& master, std::string& masterURI,
                                        Common::SmartPtr<ICore>& core) {
  LOG4CXX_TRACE(childProcessFactoryLogger, "startupMaster()");
  // Held for the whole set-up, so two simultaneous first creations make one master and the second
  // finds it ready.
  Common::AutoLock guard(lock_);
  // After terminate the factory has no core left to serve a master in.
  if (!core_) throw InvalidUseException("core was already deinitialized", true);
  if (!master_) {
    LOG4CXX_TRACE(childProcessFactoryLogger, "creating new master");
    // Kept in a local until everything has worked: a set master_ implies a set listenService_,
    // which is used unchecked further down.
    Common::SmartPtr<MasterImpl> made(new MasterImpl());
    core_->activate(made.get(), __FILE__, __LINE__);
    try {
      core_->getObjectRegistrar()->registerObject(masterName_.c_str(), made.get());
      // No port is named here, so the URI for the slaves is read back from the service once it
      // listens.
      Common::SmartPtr<IConnectionService> service(core_->startListenService("tcp://localhost/", nullptr));
      if (!service) throw InternalException("unable to create/register master server", true);
      listenService_ = service;
    } catch (...) {
      // A master that cannot be reached is taken back, so a later creation starts afresh.
      core_->getObjectRegistrar()->unregisterObject(masterName_.c_str());
      core_->deactivate(made.get());
      throw;
    }
    master_ = made;
  }
  master = master_;
  masterURI = text(listenService_->getLocalURI());
  core = core_;
}

void ChildProcessFactory::startNewProcess(IProcessStartInfo& info, const std::string& masterURI,
                                          const std::string& slaveId) {
  LOG4CXX_INFO(childProcessFactoryLogger, "startNewProcess()");
  ProcessCommand command = commandOf(info, "IChildProcessFactory::createProcess");
  // These are set after the start info has been turned into a command, so its own values for the
  // three names lose: an HBX_PROCID of "forged-id" is replaced by the issued id.
  command.environment.set("HBX_MASTER_URI", masterURI);
  command.environment.set("HBX_MASTER_NAME", masterName_);
  command.environment.set("HBX_PROCID", slaveId);
  LOG4CXX_INFO(childProcessFactoryLogger, "start: '" << command.arguments[0] << "'");
  startDetached(programPath(command.arguments[0]), command, childProcessFactoryLogger);
}

void ChildProcessFactory::terminate() {
  LOG4CXX_TRACE(childProcessFactoryLogger, "terminate()");
  Common::SmartPtr<MasterImpl> master;
  Common::SmartPtr<ICore> core;
  Common::AutoLock guard(lock_);
  // A factory that never created a process has neither service nor master, and then only the core
  // is let go.
  if (listenService_) {
    listenService_->close();
    listenService_.reset();
  }
  if (master_ && core_) {
    core_->getObjectRegistrar()->unregisterObject(masterName_.c_str());
    core_->deactivate(master_.get());
  }
  // Released after the lock: the core may go with its last reference.
  master = std::move(master_);
  core = std::move(core_);
}

void ChildProcessFactory::onChildProcessClose(ChildProcess& child) {
  LOG4CXX_TRACE(childProcessFactoryLogger, "onChildProcessClose('" << narrow(child.id()) << "')");
  Common::SmartPtr<MasterImpl> master;
  Common::SmartPtr<ICore> core;
  {
    // This block ends the factory's lock before the master's is taken, and other threads can use
    // the factory during the wait.
    Common::AutoLock guard(lock_);
    master = master_;
    core = core_;
  }
  if (!master || !core) throw InvalidUseException("core was already deinitialized", true);
  const int timeout = core->getConfig()->getSlaveUnregisterTimeout();
  Common::AutoLock guard(master->lock());
  // The slave's unregistration needs the master's lock too, so it gets through when the wait below
  // releases it. If this call raises, the wait is skipped.
  child.slave()->terminate();
  master->awaitSlaveUnregistered(child.id(), timeout);
}

ChildProcess::ChildProcess(ICore* core, ChildProcessFactory* factory, SlaveMaster::ISlave* slave,
                           const std::wstring& id)
    : core_(core), factory_(factory), slave_(slave), id_(id) {}

ChildProcess::~ChildProcess() = default;

IObjectRegister* ChildProcess::getObjectRegister() {
  LOG4CXX_TRACE(childLogger, "getObjectRegister()");
  Common::AutoLock guard(lock_);
  // Made on the first call and kept: later calls return the same register, and the child holds the
  // reference to it.
  if (!objectRegister_) {
    // Only a stub stands for an object behind a connection. Any other ISlave ends in the exception
    // below.
    auto* stub = dynamic_cast<SlaveMaster::SlaveStub*>(slave_.get());
    IConnection* connection = stub ? stub->getRemoteObject()->getConnection() : nullptr;
    if (!connection) throw InternalException("getObjectRegister: the slave has no connection", true);
    // The remote URI is the connection's key in the cache, so the register talks over this very connection.
    objectRegister_ = core_->getRemoteObjectRegister(connection->getRemoteURI(), nullptr);
  }
  return objectRegister_.get();
}

void ChildProcess::close() {
  LOG4CXX_TRACE(childLogger, "close()");
  factory_->onChildProcessClose(*this);
}

}  // namespace DORVI
