#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "common/Lock.h"
#include "common/Time.h"

// Abstract lock of the client core: the worker and the callers of its locks see only this.
class SyncControl {
public:
  virtual ~SyncControl() = default;
  // Waits without limit; true when the lock is held afterwards.
  virtual bool GetAccess() = 0;
  // Waits at most `milliseconds` (a negative time counts as 0); true when the lock is held afterwards.
  virtual bool GetAccess(int milliseconds) = 0;
  virtual void ReleaseAccess() = 0;
};

namespace HBXThread {

// Sleeps the calling thread; always 0.
int Delay(int milliseconds);
// Sleeps tv_sec * 1000 + tv_nsec / 1000000 milliseconds (nothing for a negative time); always 0.
int Delay(const timespec& duration);

// A point of the wall clock: whole seconds since 1970-01-01 00:00:00 UTC and the nanoseconds past them
// (0 to 999,999,999).
class TimePoint {
public:
  // Now.
  TimePoint();
  // That second.
  explicit TimePoint(int64_t seconds) : seconds_(seconds) {}
  // `base` (now when null) moved by `milliseconds`, either way.
  TimePoint(int milliseconds, const TimePoint* base);

  int64_t Seconds() const { return seconds_; }
  int32_t Nanoseconds() const { return nanoseconds_; }
  bool IsLess(const TimePoint& other) const {
    return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanoseconds_ < other.nanoseconds_);
  }
  // Milliseconds from `other` to this point (negative when this one is earlier).
  double TimeSince(const TimePoint& other) const {
    return static_cast<double>(seconds_ - other.seconds_) * 1000.0 +
           static_cast<double>(nanoseconds_ - other.nanoseconds_) / 1000000.0;
  }

private:
  int64_t seconds_ = 0;
  int32_t nanoseconds_ = 0;
};

// An event that threads wait for, manual- or auto-reset, created clear. An auto-reset event releases one
// wait per Set and is clear again once that wait has returned.
//
// Destruction sets the event for good and returns only when every thread that was waiting has left the
// object, so a waiter never wakes into freed memory. The owner must still see that no thread starts a new
// wait once destruction has begun.
class EventControl {
public:
  EventControl();
  explicit EventControl(bool manualReset);
  virtual ~EventControl();
  EventControl(const EventControl&) = delete;
  EventControl& operator=(const EventControl&) = delete;

  void Set();
  void Reset();
  void Wait();
  // True when the event was set within the time (a negative time counts as 0: the event is checked once).
  bool Wait(int milliseconds);
  // True when the event was set by `deadline` (a Common::Time::Now() value); a passed deadline checks once.
  bool WaitUntil(const Common::Time& deadline);

private:
  bool waitLocked(const Common::Time* deadline);

  Common::Lock lock_;
  Common::ConditionVariable changed_{&lock_};
  const bool manualReset_;
  bool signalled_ = false;
  bool closing_ = false;
  int waiters_ = 0;
};

// A mutex that its owner may take again: each GetAccess by the owner must be matched by a ReleaseAccess
// before another thread gets it. ReleaseAccess from a thread that does not own it changes nothing.
class MutexControl : public SyncControl {
public:
  MutexControl() = default;
  ~MutexControl() override = default;
  MutexControl(const MutexControl&) = delete;
  MutexControl& operator=(const MutexControl&) = delete;

  bool GetAccess() override;
  bool GetAccess(int milliseconds) override;
  void ReleaseAccess() override;

private:
  bool acquire(const Common::Time* deadline);

  Common::Lock lock_;
  Common::ConditionVariable released_{&lock_};
  uint64_t owner_ = 0;  // system thread id, 0 when free
  int64_t count_ = 0;
};

// Holds a SyncControl for one scope; Leave releases it early, Enter takes it again.
class SyncAccess {
public:
  explicit SyncAccess(SyncControl& control) : control_(control), acquired_(control.GetAccess()) {}
  ~SyncAccess() { Leave(); }
  SyncAccess(const SyncAccess&) = delete;
  SyncAccess& operator=(const SyncAccess&) = delete;

  void Enter() {
    if (!acquired_) acquired_ = control_.GetAccess();
  }
  void Leave() {
    if (acquired_) {
      control_.ReleaseAccess();
      acquired_ = false;
    }
  }
  bool IsAcquired() const { return acquired_; }

private:
  SyncControl& control_;
  bool acquired_;
};

// A thread that repeats RepeatingThreadAction until a step returns false, the step throws, or Terminate.
//
// Start, Terminate and IsRunning are called by the loop's owner, from one thread at a time and never from
// the loop's own thread for Terminate (it waits for that thread to end; from the loop's own thread it only
// asks the loop to end). ~ThreadLoop does not stop the thread: a class not started self-deleting calls
// Terminate in its own destructor. A self-deleting loop deletes itself on its own thread when it ends; its
// starter must not touch it after Start returned true.
class ThreadLoop {
public:
  // Stack of each loop thread, committed at creation.
  static constexpr size_t kStackSize = 524288;

  ThreadLoop() = default;
  virtual ~ThreadLoop() = 0;
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  // False when the loop is already running or no thread could be made (the loop then stays not running).
  bool Start(bool selfDeleting = false);
  void Terminate();
  // Pauses the loop before its next step, or when a running WaitUntil reaches its deadline; false when not
  // running. WakeUp or Terminate ends the pause.
  bool Suspend();
  // Ends a pause and sets the wake event (one wait is released by it).
  void WakeUp();
  // True from Start until Terminate, also after the loop ended by itself.
  bool IsRunning() const { return impl_.load() != nullptr; }

  // For the loop's own steps: returns at `deadline` (true), or earlier with false when the loop is told to
  // terminate. A WakeUp does not shorten the wait; a loop suspended during it stays in it until woken or
  // terminated. False when not running.
  bool WaitUntil(const Common::Time& deadline);
  bool WaitMilliseconds(int milliseconds);
  // A plain timed wait for the wake event: true when the deadline passed, false when the event came first
  // or the loop is not running. Ignores terminate and suspend.
  bool SleepUntil(const Common::Time& deadline);

  // The loop's lock, for a step that waits with Wait: EnterLock, Wait (any number), LeaveLock.
  void EnterLock();
  void LeaveLock();
  // With the loop's lock held: waits for the wake event without limit (the lock is released meanwhile).
  // False when not running.
  bool Wait();

protected:
  // Run first on the loop's thread; false skips the steps.
  virtual bool ThreadInitialize();
  // Run last on the loop's thread, on every way out.
  virtual void ThreadCleanup();
  // One step; true asks for another.
  virtual bool RepeatingThreadAction();
  // The thread's body: ThreadInitialize, the steps, ThreadCleanup.
  virtual void ThreadAction();

private:
  struct Impl;
  std::atomic<Impl*> impl_{nullptr};
  bool selfDeleting_ = false;
};

}  // namespace HBXThread
