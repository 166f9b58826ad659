/*
 * Keeps a table of slave proxies by id and lets callers block until an id appears in it or leaves
 * it. Registering and unregistering take the lock themselves, change the table and broadcast. The
 * waits run under a lock the caller already holds, look in the table again after each wake and
 * give up at a deadline. A registration wait that gives up leaves its id in a second set, which
 * the next registration of that id runs into.
 */
#include "MasterImpl.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "LocaleText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DORVI.Core.MasterImpl");

std::string narrow(const std::wstring& text) { return localeNarrow(text.c_str()).value_or("?"); }

}  // namespace

MasterImpl::MasterImpl() : condition_(&lock_) {}

MasterImpl::~MasterImpl() = default;

void MasterImpl::registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) {
  const std::wstring id = slaveId ? slaveId : L"";
  LOG4CXX_TRACE(logger, "registerSlave( ..., '" << narrow(id) << "')");
  Common::AutoLock guard(lock_);
  // The erase both tests and clears the mark, so the first late registration throws and a second
  // one with the same id gets past this line.
  if (timedOut_.erase(id) > 0) throw InternalException("wait for slave registration was abandoned", true);
  if (slaves_.count(id) > 0) {
    const std::string message = "registerSlave: duplicate id '" + narrow(id) + "' found";
    LOG4CXX_ERROR(logger, message);
    throw InternalException(message.c_str(), true);
  }
  slaves_[id] = slave;
  // Waiters for different ids share this one condition, so all are woken and each looks for its
  // own id; a single signal could reach the wrong one.
  condition_.Broadcast();
}

void MasterImpl::unregisterSlave(const wchar_t* slaveId) {
  const std::wstring id = slaveId ? slaveId : L"";
  LOG4CXX_TRACE(logger, "unregisterSlave('" << narrow(id) << "')");
  Common::SmartPtr<SlaveMaster::ISlave> leaving;  // released after the lock
  Common::AutoLock guard(lock_);
  auto it = slaves_.find(id);
  if (it != slaves_.end()) {
    leaving = it->second;
    slaves_.erase(it);
  } else {
    LOG4CXX_WARN(logger, "unregisterSlave: slave with id '" << narrow(id) << "' was not found");
  }
  condition_.Broadcast();
}

SlaveMaster::ISlave* MasterImpl::getSlave(const std::wstring& slaveId) const {
  LOG4CXX_TRACE(logger, "getSlave('" << narrow(slaveId) << "')");
  auto it = slaves_.find(slaveId);
  return it == slaves_.end() ? nullptr : it->second.get();
}

SlaveMaster::ISlave* MasterImpl::awaitSlaveRegistered(const std::wstring& slaveId, const int& timeout) {
  LOG4CXX_TRACE(logger, "awaitSlaveRegistered( '" << narrow(slaveId) << "', " << timeout << " )");
  // Fixed once before the loop, so wakes for other ids do not lengthen the wait: with a timeout of
  // 500, a wake after 300 ms leaves 200 ms.
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeout);
  for (;;) {
    if (SlaveMaster::ISlave* slave = getSlave(slaveId)) return slave;
    if (condition_.WaitForTimeout(deadline)) break;
  }
  if (timedOut_.count(slaveId) > 0) LOG4CXX_WARN(logger, "awaitSlaveRegistered: id already in timed-out map");
  timedOut_.insert(slaveId);
  throw TimeOutException("timeout while waiting for child process to register", true);
}

void MasterImpl::awaitSlaveUnregistered(const std::wstring& slaveId, const int& timeout) {
  LOG4CXX_TRACE(logger, "awaitSlaveUnregistered( '" << narrow(slaveId) << "', " << timeout << " )");
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeout);
  for (;;) {
    if (!getSlave(slaveId)) return;
    if (condition_.WaitForTimeout(deadline))
      throw TimeOutException("timeout while waiting for child process to unregister", true);
  }
}

}  // namespace DORVI
