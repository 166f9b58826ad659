/*
 * Tracks each slave id from its announcement to its end. An id starts in expected_ and moves to
 * slaves_ when its slave registers, or to timedOut_ when the wait for it runs out. Registration
 * and unregistration change the table under the lock and broadcast the condition, while the two
 * waits look at the table again after each wake-up until it shows what they need or their deadline
 * passes.
 */
#include "MasterImpl.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "LocaleText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr masterImplLogger = log4cxx::Logger::getLogger("DORVI.Core.MasterImpl");

std::string narrow(const std::wstring& text) { return localeNarrow(text.c_str()).value_or("?"); }

// An id as log lines and refusals show it: a stranger's megabytes stay out.
std::string shown(const std::wstring& id) {
  // An issued id of 36 characters is shown whole, while one of a million is cut to 64 plus "...".
  if (id.size() <= MasterImpl::kMaxSlaveIdLength) return narrow(id);
  return narrow(id.substr(0, MasterImpl::kMaxSlaveIdLength)) + "...";
}

// Writes `line` unless `throttle` holds it back; the first one written after held-back ones tells how many.
void warnThrottled(Common::LogThrottle& throttle, const char* what, const std::string& line) {
  uint64_t leftOut = 0;
  if (!throttle.admit(leftOut)) return;
  if (leftOut > 0) LOG4CXX_WARN(masterImplLogger, what << ": " << leftOut << " more warnings like the next one were left out");
  LOG4CXX_WARN(masterImplLogger, line);
}

}  // namespace

MasterImpl::MasterImpl() : condition_(&lock_) {}

MasterImpl::~MasterImpl() = default;

void MasterImpl::registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) {
  // A null id is handled as an empty one, since a wstring must not be built from a null pointer.
  std::wstring id = slaveId ? slaveId : L"";
  // The cut leaves 65 characters, one above the limit, so shown() still marks the id as shortened
  // and it cannot equal an issued one.
  if (id.size() > kMaxSlaveIdLength) id.resize(kMaxSlaveIdLength + 1);  // refused below; no need for the rest
  LOG4CXX_TRACE(masterImplLogger, "registerSlave( ..., '" << shown(id) << "')");
  Common::AutoLock guard(lock_);
  if (timedOut_.erase(id) > 0) throw InternalException("wait for slave registration was abandoned", true);
  // Checked before expected_, which the id left when it first registered; the other way round a
  // duplicate would be reported as not issued. The slave already held stays in the table.
  if (slaves_.count(id) > 0) {
    const std::string message = "registerSlave: duplicate id '" + narrow(id) + "' found";
    LOG4CXX_ERROR(masterImplLogger, message);
    throw InternalException(message.c_str(), true);
  }
  // With a null slave the erase is not reached, so the expectation stays and a proper registration
  // can still follow.
  if (!slave || expected_.erase(id) == 0) {
    const std::string message = "registerSlave: id '" + shown(id) + "' was not issued by this master";
    warnThrottled(refusedLog_, "registerSlave", message);
    throw InternalException(message.c_str(), false);
  }
  slaves_[id] = slave;
  // Waits for different ids share this condition, so all are woken and those not concerned sleep
  // again.
  condition_.Broadcast();
}

void MasterImpl::unregisterSlave(const wchar_t* slaveId) {
  std::wstring id = slaveId ? slaveId : L"";
  if (id.size() > kMaxSlaveIdLength) id.resize(kMaxSlaveIdLength + 1);  // never registered
  LOG4CXX_TRACE(masterImplLogger, "unregisterSlave('" << shown(id) << "')");
  Common::SmartPtr<SlaveMaster::ISlave> leaving;  // released after the lock
  Common::AutoLock guard(lock_);
  auto it = slaves_.find(id);
  if (it != slaves_.end()) {
    // This second reference keeps the erase from releasing the proxy while the lock is held.
    leaving = it->second;
    slaves_.erase(it);
  } else {
    warnThrottled(unknownLog_, "unregisterSlave", "unregisterSlave: slave with id '" + shown(id) + "' was not found");
  }
  condition_.Broadcast();
}

void MasterImpl::expectSlave(const std::wstring& slaveId) { expected_.insert(slaveId); }

void MasterImpl::forgetSlave(const std::wstring& slaveId) { expected_.erase(slaveId); }

// The pointer is borrowed from the table and holds only while the lock does, unless the caller
// takes a reference.
SlaveMaster::ISlave* MasterImpl::getSlave(const std::wstring& slaveId) const {
  LOG4CXX_TRACE(masterImplLogger, "getSlave('" << narrow(slaveId) << "')");
  auto it = slaves_.find(slaveId);
  return it == slaves_.end() ? nullptr : it->second.get();
}

SlaveMaster::ISlave* MasterImpl::awaitSlaveRegistered(const std::wstring& slaveId, const int& timeout) {
  LOG4CXX_TRACE(masterImplLogger, "awaitSlaveRegistered( '" << narrow(slaveId) << "', " << timeout << " )");
  // The deadline is fixed once, so wake-ups meant for other slaves do not extend it: with a
  // time-out of 10000 ms and a wake-up after 4000, 6000 remain.
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeout);
  for (;;) {
    // Looking before sleeping catches a change that came before the wait, whose broadcast would
    // otherwise be missed.
    if (SlaveMaster::ISlave* slave = getSlave(slaveId)) return slave;
    if (condition_.WaitForTimeout(deadline)) break;
  }
  if (timedOut_.count(slaveId) > 0) LOG4CXX_WARN(masterImplLogger, "awaitSlaveRegistered: id already in timed-out map");
  // A late registration gets the abandonment once; after that the id is a stranger's.
  expected_.erase(slaveId);
  // The id stays here until a late registration takes it out.
  timedOut_.insert(slaveId);
  throw TimeOutException("timeout while waiting for child process to register", true);
}

void MasterImpl::awaitSlaveUnregistered(const std::wstring& slaveId, const int& timeout) {
  LOG4CXX_TRACE(masterImplLogger, "awaitSlaveUnregistered( '" << narrow(slaveId) << "', " << timeout << " )");
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeout);
  for (;;) {
    // An id that is already gone, or never was in the table, returns at once without waiting.
    if (!getSlave(slaveId)) return;
    if (condition_.WaitForTimeout(deadline))
      throw TimeOutException("timeout while waiting for child process to unregister", true);
  }
}

}  // namespace DORVI
