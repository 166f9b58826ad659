#pragma once

#include <condition_variable>
#include <mutex>

#include "common/Export.h"
#include "common/Time.h"

namespace Common {

class ConditionVariable;

// A non-recursive mutual-exclusion lock. `Lock`/`Unlock` and `Acquire`/`Release` are the same operation
// under the two names callers use; `lock`/`unlock` let std::lock_guard and std::unique_lock hold it.
class COMMON_API LockImpl {
public:
  LockImpl() = default;
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;

  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }
  bool Try() { return m_.try_lock(); }
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

private:
  friend class ConditionVariable;
  std::mutex m_;
};

// On a Common::Lock call Acquire/Release (or use AutoLock): the class name hides LockImpl::Lock.
class COMMON_API Lock : public LockImpl {
public:
  void Acquire() { LockImpl::Lock(); }
  void Release() { LockImpl::Unlock(); }
};

// Holds a lock for one scope.
class AutoLock {
public:
  explicit AutoLock(LockImpl& l) : l_(l) { l_.Lock(); }
  ~AutoLock() { l_.Unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

private:
  LockImpl& l_;
};

// Waits on a lock the caller holds. Wake-ups may be spurious: callers re-test their condition in a loop.
class COMMON_API ConditionVariable {
public:
  explicit ConditionVariable(LockImpl* lock) : lock_(lock) {}
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void Wait();
  // Returns at the latest at `deadline` (a Time::Now() value): true when the deadline passed, false when
  // woken before it.
  bool WaitForTimeout(const Time& deadline);
  // Same, with a relative time.
  bool WaitFor(const TimeDelta& delta) { return WaitForTimeout(Time::Now() + delta); }
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

private:
  LockImpl* lock_;
  std::condition_variable cv_;
};

}  // namespace Common
