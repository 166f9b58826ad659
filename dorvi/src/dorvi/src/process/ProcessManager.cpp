/*
 * Starts programs that learn from two environment entries where to register back and under which
 * cookie. spawnProcess opens the listen service on first use, draws an unused cookie and enters
 * the process in the table, then starts it with the lock released; a failed start takes the entry
 * out again. shutdown drops the processes, closes the service and gives up the core, after which a
 * further spawn raises InvalidUseException.
 */
#include "ProcessManager.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "ProcessStart.h"
#include "RandomText.h"
#include "NullableText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr processManagerLogger = log4cxx::Logger::getLogger("DORVI.Core.ProcessManager");
log4cxx::LoggerPtr spawnedLogger = log4cxx::Logger::getLogger("DORVI.Core.SpawnedProcess");

}  // namespace

SpawnedProcess::SpawnedProcess(IProcessStartInfo* startInfo, const std::string& registerServer,
                               const std::string& cookie)
    : startInfo_(startInfo), registerServer_(registerServer), cookie_(cookie) {}

SpawnedProcess::~SpawnedProcess() = default;

const char* SpawnedProcess::getCookie() { return cookie_.c_str(); }

void SpawnedProcess::start() {
  LOG4CXX_INFO(spawnedLogger, "start()");
  // A reference of its own keeps the start info usable after the lock is released, even if
  // shutdown() empties the field meanwhile.
  Common::SmartPtr<IProcessStartInfo> info;
  {
    Common::AutoLock guard(lock_);
    info = startInfo_;
  }
  if (!info) throw InvalidUseException("SpawnedProcess::start: the process was shut down", true);
  ProcessCommand command = commandOf(*info, "IProcessManager::spawnProcess");
  command.environment.set("_DORVI_REGISTER_SERVER", registerServer_);
  command.environment.set("_DORVI_REGISTER_COOKIE", cookie_);
  // Names the program only: the command's environment now holds the cookie, which must reach no
  // log.
  LOG4CXX_INFO(spawnedLogger, "start: '" << command.arguments[0] << "'");
  startDetached(command.arguments[0], command, spawnedLogger);
}

void SpawnedProcess::shutdown() {
  LOG4CXX_TRACE(spawnedLogger, "shutdown()");
  Common::SmartPtr<IProcessStartInfo> info;
  {
    Common::AutoLock guard(lock_);
    // Emptying the field is what makes a later start() raise.
    info = std::move(startInfo_);
  }
  LOG4CXX_INFO(spawnedLogger, "shutdown: '" << (info && info->getArgumentCount() > 0 ? text(info->getArgument(0)) : "")
                                            << "'");
}

ProcessManager::ProcessManager(ICore* core) : core_(core) {}

ProcessManager::~ProcessManager() = default;

ISpawnedProcess* ProcessManager::spawnProcess(IProcessStartInfo* processStartInfo) {
  if (!processStartInfo)
    throw InvalidUseException("IProcessManager::spawnProcess: argument 'processStartInfo' should not be null", true);
  LOG4CXX_TRACE(processManagerLogger, "spawnProcess('" << text(processStartInfo->getArgument(0)) << "' )");
  Common::SmartPtr<SpawnedProcess> process;
  {
    Common::AutoLock guard(lock_);
    if (!core_) throw InvalidUseException("core was already deinitialized", true);
    if (!listenService_) listenService_ = core_->startListenService("tcp://localhost", nullptr);
    const std::string registerServer = text(listenService_->getLocalURI());
    std::string cookie = registrationToken();
    // Up to four tokens are tried: the first and three redraws. If the fourth is taken too,
    // attempt is 4 and the spawn fails.
    for (int attempt = 1; spawned_.count(cookie) > 0; ++attempt) {
      if (attempt == 4) throw InternalException("spawnProcess: unable to generate unique id", true);
      cookie = registrationToken();
    }
    process = new SpawnedProcess(processStartInfo, registerServer, cookie);
    // Entered under the same lock as the uniqueness check, so two concurrent spawns cannot end up
    // with one cookie.
    spawned_[cookie] = process;
  }
  try {
    process->start();
  } catch (...) {
    // A process that never started gets no entry: no request can wait for it.
    Common::AutoLock guard(lock_);
    spawned_.erase(process->getCookie());
    throw;
  }
  return process.get();
}

void ProcessManager::shutdown() {
  LOG4CXX_TRACE(processManagerLogger, "shutdown()");
  // Declared before the guard and so destroyed after it: the reference to the core is dropped only
  // once the lock is free.
  Common::SmartPtr<ICore> core;
  Common::AutoLock guard(lock_);
  for (auto& entry : spawned_) {
    // A repeated shutdown meets the entries emptied below, whose keys stay in the map.
    if (!entry.second) continue;
    entry.second->shutdown();
    entry.second.reset();
  }
  if (listenService_) {
    listenService_->close();
    listenService_.reset();
  }
  core = std::move(core_);
}

}  // namespace DORVI
