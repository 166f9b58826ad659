#pragma once

#include <map>
#include <set>
#include <string>

#include "DORVI/SlaveMaster.h"
#include "DORVI/Export.h"
#include "common/Lock.h"

namespace DORVI {

// The master object of a process that starts slaves: the table of registered slaves and the waits of the
// child process factory on it.
//
// Thread: registerSlave and unregisterSlave run on dispatcher threads; the waits on the callers' threads.
// The lock guards the table and the set of ids whose wait ran out; every change broadcasts the condition.
class DORVI_API MasterImpl : public SlaveMaster::MasterSkeleton {
public:
  MasterImpl();

  // Raises InternalException "wait for slave registration was abandoned" for an id whose wait ran out (once;
  // the id may register again afterwards), and "registerSlave: duplicate id '<id>' found" for an id held.
  void registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) override;
  // An id that is not registered only logs a warning.
  void unregisterSlave(const wchar_t* slaveId) override;

  // The caller holds lock() for the three below.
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
  std::set<std::wstring> timedOut_;
};

}  // namespace DORVI
