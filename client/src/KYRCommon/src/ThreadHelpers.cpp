/*
 * Builds sleeps, time points, events, an owner re-entrant mutex and a restartable worker loop on a
 * lock and condition variable pair. Timed calls turn milliseconds into one absolute deadline, so a
 * wait that wakes early goes on for the rest and never starts afresh. A ThreadLoop owns a heap
 * control block from Start until Terminate has joined the thread, or until a self-deleting loop
 * frees both. Its thread and its callers meet only through the flags in that block, read and
 * written under the block's lock.
 */
#include "KYRCommon/ThreadHelpers.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/PlatformThread.h"

namespace HBXThread {
namespace {

// Negative values count as zero, which gives a deadline of now: the wait checks its condition and
// does not block for long.
Common::Time deadlineIn(int milliseconds) {
  return Common::Time::Now() + Common::TimeDelta::FromMilliseconds(std::max(milliseconds, 0));
}

}  // namespace

int Delay(int milliseconds) {
  Common::PlatformThread::Sleep(milliseconds);
  return 0;
}

int Delay(const timespec& duration) {
  // Whole milliseconds only: 999999 ns gives 0 and {-1, 0} gives -1000, and neither sleeps.
  const int64_t milliseconds = static_cast<int64_t>(duration.tv_sec) * 1000 + duration.tv_nsec / 1000000;
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

// ---- TimePoint

namespace {
const int64_t kNanosecondsPerSecond = 1000000000;
}  // namespace

TimePoint::TimePoint() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  seconds_ = now.tv_sec;
  nanoseconds_ = static_cast<int32_t>(now.tv_nsec);
}

// A null base means the current wall clock time.
TimePoint::TimePoint(int milliseconds, const TimePoint* base) : TimePoint(base != nullptr ? *base : TimePoint()) {
  // Division and remainder both round toward zero, so the remainder stays within 999 ms either way
  // and one carry is enough. From 100 s, -1 ms gives 0 whole seconds and -1000000 ns, which
  // becomes 99 s and 999000000 ns.
  int64_t nanoseconds = nanoseconds_ + static_cast<int64_t>(milliseconds % 1000) * 1000000;
  seconds_ += milliseconds / 1000;
  // A negative move may take the nanoseconds below 0; keep them in their range either way.
  if (nanoseconds >= kNanosecondsPerSecond) {
    nanoseconds -= kNanosecondsPerSecond;
    ++seconds_;
  } else if (nanoseconds < 0) {
    nanoseconds += kNanosecondsPerSecond;
    --seconds_;
  }
  nanoseconds_ = static_cast<int32_t>(nanoseconds);
}

// ---- EventControl

EventControl::EventControl() : EventControl(true) {}

EventControl::EventControl(bool manualReset) : manualReset_(manualReset) {}

// Blocks until the last waiter has left, because waiters still use the lock and the counter after
// they wake. With closing_ set, neither Reset nor an auto-reset wait can clear the signal again,
// so one broadcast frees them all.
EventControl::~EventControl() {
  Common::AutoLock hold(lock_);
  closing_ = true;
  signalled_ = true;
  changed_.Broadcast();
  while (waiters_ > 0) changed_.Wait();
}

void EventControl::Set() {
  Common::AutoLock hold(lock_);
  signalled_ = true;
  if (manualReset_) {
    changed_.Broadcast();
  } else {
    // An auto-reset event lets one wait through, so waking one thread is enough. With nobody
    // waiting, the flag stays set for the next wait.
    changed_.Signal();
  }
}

void EventControl::Reset() {
  Common::AutoLock hold(lock_);
  if (!closing_) signalled_ = false;
}

void EventControl::Wait() {
  Common::AutoLock hold(lock_);
  waitLocked(nullptr);
}

bool EventControl::Wait(int milliseconds) { return WaitUntil(deadlineIn(milliseconds)); }

bool EventControl::WaitUntil(const Common::Time& deadline) {
  Common::AutoLock hold(lock_);
  return waitLocked(&deadline);
}

// Needs lock_ held. A signal that is already set wins over a deadline that has passed, since the
// flag is tested before any waiting. Null means no time limit.
bool EventControl::waitLocked(const Common::Time* deadline) {
  ++waiters_;
  while (!signalled_) {
    if (!deadline) {
      changed_.Wait();
    } else if (changed_.WaitForTimeout(*deadline) && !signalled_) {
      break;
    }
  }
  const bool set = signalled_;
  // The wait that saw the signal uses it up here, still under the lock, so no second waiter can
  // take the same Set.
  if (set && !manualReset_ && !closing_) signalled_ = false;
  --waiters_;
  // The destructor waits for the last waiter to leave; other waiters may share the condition.
  if (closing_ && waiters_ == 0) changed_.Broadcast();
  return set;
}

// ---- MutexControl

bool MutexControl::GetAccess() { return acquire(nullptr); }

bool MutexControl::GetAccess(int milliseconds) {
  const Common::Time deadline = deadlineIn(milliseconds);
  return acquire(&deadline);
}

// An owner_ of 0 means free. The owning thread passes straight through and raises count_, so each
// successful GetAccess needs its own ReleaseAccess. After a timeout the owner is tested once more,
// so a release at the last moment still counts.
bool MutexControl::acquire(const Common::Time* deadline) {
  const uint64_t self = Common::PlatformThread::CurrentId();
  Common::AutoLock hold(lock_);
  while (owner_ != 0 && owner_ != self) {
    if (!deadline) {
      released_.Wait();
    } else if (released_.WaitForTimeout(*deadline) && owner_ != 0 && owner_ != self) {
      return false;
    }
  }
  owner_ = self;
  ++count_;
  return true;
}

void MutexControl::ReleaseAccess() {
  const uint64_t self = Common::PlatformThread::CurrentId();
  Common::AutoLock hold(lock_);
  // A call from a thread that does not own the mutex changes nothing.
  if (owner_ != self) return;
  if (--count_ == 0) {
    owner_ = 0;
    released_.Signal();
  }
}

// ---- ThreadLoop

// The control block of a running loop. Its lock guards the flags and the wake event, an auto-reset event
// kept as a flag under that lock.
struct ThreadLoop::Impl : Common::PlatformThread::IDelegate {
  explicit Impl(ThreadLoop* o) : owner(o) {}

  void ThreadMain() override {
    ThreadLoop* const self = owner;
    self->ThreadAction();
    if (self->selfDeleting_) {
      // Cleared before the delete, so that ThreadLoop methods called from a destructor find no
      // control block. The block goes last because this method runs on it.
      self->impl_.store(nullptr);
      delete self;
      delete this;
    }
  }

  // With the lock held: true when the wake event came (and is cleared), false when `deadline` passed first.
  bool waitWake(const Common::Time* deadline) {
    while (!wake) {
      if (!deadline) {
        changed.Wait();
      } else if (changed.WaitForTimeout(*deadline) && !wake) {
        return false;
      }
    }
    wake = false;
    return true;
  }

  // Needs the lock held. The flag stays set when nobody waits, and the next waitWake then returns
  // at once.
  void setWake() {
    wake = true;
    changed.Broadcast();
  }

  Common::Lock lock;
  Common::ConditionVariable changed{&lock};
  bool wake = false;
  bool terminate = false;
  bool suspended = false;
  ThreadLoop* const owner;
  Common::PlatformThread::Handle thread{};
};

// Does not stop a running thread. A derived class calls Terminate in its own destructor, while its
// overrides and members still exist for the thread.
ThreadLoop::~ThreadLoop() = default;

bool ThreadLoop::Start(bool selfDeleting) {
  if (impl_.load() != nullptr) return false;
  // This flag and impl_ are set before the thread is created, because the new thread may read them
  // at once.
  selfDeleting_ = selfDeleting;
  Impl* impl = new Impl(this);
  impl_.store(impl);
  Common::PlatformThread::Handle handle;
  if (!Common::PlatformThread::Create(kStackSize, impl, &handle)) {
    impl_.store(nullptr);
    delete impl;
    return false;
  }
  // A self-deleting loop may already be gone: only the local handle is touched.
  if (selfDeleting) {
    pthread_detach(handle);
  } else {
    impl->thread = handle;
  }
  return true;
}

void ThreadLoop::Terminate() {
  Impl* impl = impl_.load();
  if (selfDeleting_ || impl == nullptr) return;
  {
    Common::AutoLock hold(impl->lock);
    if (!impl->terminate) {
      impl->terminate = true;
      // A suspended loop has to leave its pause to see the terminate flag.
      impl->suspended = false;
      impl->setWake();
    }
  }
  // The loop's own thread cannot wait for itself; it ends at its next check and its owner terminates it.
  if (pthread_equal(pthread_self(), impl->thread)) return;
  // The thread uses the control block until it ends, so the join comes before the delete.
  Common::PlatformThread::Join(impl->thread);
  impl_.store(nullptr);
  delete impl;
}

// Does not interrupt a step: the loop pauses before its next step, or inside WaitUntil once the
// deadline has passed.
bool ThreadLoop::Suspend() {
  Impl* impl = impl_.load();
  if (impl == nullptr) return false;
  Common::AutoLock hold(impl->lock);
  impl->suspended = true;
  return true;
}

void ThreadLoop::WakeUp() {
  Impl* impl = impl_.load();
  if (impl == nullptr) return;
  Common::AutoLock hold(impl->lock);
  impl->suspended = false;
  impl->setWake();
}

// A wake does not shorten this wait; it is consumed and the wait goes on to the same deadline. If
// the loop is suspended by then, it also waits for WakeUp or Terminate. The result tells whether
// the deadline passed, so a Terminate before it gives false.
bool ThreadLoop::WaitUntil(const Common::Time& deadline) {
  Impl* impl = impl_.load();
  if (impl == nullptr) return false;
  Common::AutoLock hold(impl->lock);
  bool passed = false;
  while (!impl->terminate) {
    if (!passed) {
      passed = !impl->waitWake(&deadline);
    } else if (!impl->suspended) {
      break;
    } else {
      impl->waitWake(nullptr);
    }
  }
  return passed;
}

bool ThreadLoop::WaitMilliseconds(int milliseconds) { return WaitUntil(deadlineIn(milliseconds)); }

// Unlike WaitUntil, any wake ends this early, including one left over from before the call. True
// means the deadline passed, false a wake or no running loop.
bool ThreadLoop::SleepUntil(const Common::Time& deadline) {
  Impl* impl = impl_.load();
  if (impl == nullptr) return false;
  if (deadline <= Common::Time::Now()) return true;
  Common::AutoLock hold(impl->lock);
  return !impl->waitWake(&deadline);
}

void ThreadLoop::EnterLock() {
  if (Impl* impl = impl_.load()) impl->lock.Acquire();
}

void ThreadLoop::LeaveLock() {
  if (Impl* impl = impl_.load()) impl->lock.Release();
}

// The caller must hold the loop's lock through EnterLock, since the wait releases and retakes it.
bool ThreadLoop::Wait() {
  Impl* impl = impl_.load();
  if (impl == nullptr) return false;
  impl->waitWake(nullptr);
  return true;
}

bool ThreadLoop::ThreadInitialize() { return true; }

void ThreadLoop::ThreadCleanup() {}

bool ThreadLoop::RepeatingThreadAction() { return false; }

// ThreadCleanup runs also when ThreadInitialize refuses, and then without a single step.
void ThreadLoop::ThreadAction() {
  Impl* impl = impl_.load();
  if (ThreadInitialize()) {
    try {
      impl->lock.Acquire();
      for (;;) {
        if (impl->terminate) break;
        while (impl->suspended && !impl->terminate) impl->waitWake(nullptr);
        if (impl->terminate) break;
        // The step runs without the lock, since it may call WaitUntil, SleepUntil or EnterLock,
        // which take it.
        impl->lock.Release();
        const bool again = RepeatingThreadAction();
        impl->lock.Acquire();
        // A Terminate that came during the step must survive a step that returned true, so the
        // flag is only ever raised here.
        if (!impl->terminate) impl->terminate = !again;
      }
      impl->lock.Release();
    } catch (...) {
      // Thrown by the step, outside the lock: the loop ends as if the step had asked it to.
      Common::AutoLock hold(impl->lock);
      impl->terminate = true;
    }
  }
  ThreadCleanup();
}

}  // namespace HBXThread
