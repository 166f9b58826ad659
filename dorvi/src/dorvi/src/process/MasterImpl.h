#pragma once

#include <map>
#include <set>
#include <string>

#include "DORVI/SlaveMaster.h"
#include "DORVI/Export.h"
#include "common/Lock.h"
#include "common/LogThrottle.h"

namespace DORVI {

// The master object of a process that starts slaves: the table of registered slaves and the waits of the
// child process factory on it. Its listen service is open to every local user, so only the ids that the
// factory issued and still waits for are taken (the id is the registration's unguessable cookie); the
// others cost a refusal and, a few times a second, a log line.
//
// Thread: registerSlave and unregisterSlave run on dispatcher threads; the waits on the callers' threads.
// The lock guards the table, the ids awaited and the set of ids whose wait ran out; every change broadcasts
// the condition.
class DORVI_API MasterImpl : public SlaveMaster::MasterSkeleton {
public:
  // Issued ids are 36 characters; longer ones are refused without a look at the table.
  static constexpr size_t kMaxSlaveIdLength = 64;

  MasterImpl();

  // Raises InternalException "wait for slave registration was abandoned" for an id whose wait ran out (once),
  // "registerSlave: duplicate id '<id>' found" for an id held, and "registerSlave: id '<id>' was not issued
  // by this master" for a missing slave, an over-long id or one that nobody waits for.
  void registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) override;
  // An id that is not registered only logs a warning.
  void unregisterSlave(const wchar_t* slaveId) override;

  // The caller holds lock() for the ones below.
  // From now on a registration under the id is taken, until it arrives or the wait for it ends.
  void expectSlave(const std::wstring& slaveId);
  // Takes back an expectation whose slave was never started.
  void forgetSlave(const std::wstring& slaveId);
  SlaveMaster::ISlave* getSlave(const std::wstring& slaveId) const;
  // The slave's proxy (no reference taken for the caller; the table holds one) once it has registered;
  // TimeOutException "timeout while waiting for child process to register" at the time-out, after which a
  // late registration of the id is refused.
  SlaveMaster::ISlave* awaitSlaveRegistered(const std::wstring& slaveId, const int& timeout);
  // Returns once the id has left the table; TimeOutException "timeout while waiting for child process to
  // unregister" at the time-out.
  void awaitSlaveUnregistered(const std::wstring& slaveId, const int& timeout);

  Common::Lock& lock() { return lock_; }

private:
  ~MasterImpl() override;

  Common::Lock lock_;
  Common::ConditionVariable condition_;
  std::map<std::wstring, Common::SmartPtr<SlaveMaster::ISlave>> slaves_;
  std::set<std::wstring> expected_;
  std::set<std::wstring> timedOut_;
  Common::LogThrottle refusedLog_{kLogLinesPerSecond};
  Common::LogThrottle unknownLog_{kLogLinesPerSecond};
  static constexpr uint32_t kLogLinesPerSecond = 5;
};

}  // namespace DORVI
