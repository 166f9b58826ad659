#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "ISelectEventSubscriber.h"
#include "common/Lock.h"
#include "common/PlatformThread.h"
#include "common/RefCnt.h"
#include "common/SpinWait.h"
#include "net/IReactor.h"

namespace socketio {

// The reactor: one thread "net.SelectReactor" that waits (poll) on the sockets of its subscribers and
// calls each back when its socket is readable, writable or in error, or when it asked for Pending. At
// most 1023 subscribers at a time. Subscribers idle for longer than deadSocketTimeout are swept out every
// deadSocketCheckInterval: their socket is closed, they are unbound and get one last Read event. When the
// reactor stops, the subscribers still listed are unbound and get onReactorStopped. After a cycle with
// events the reactor looks again without sleeping for at most 150 us before it waits, where such a spin
// may pay (Common::SpinWait).
//
// Thread: startProcessing, stopProcessing, registerSubscriber and unregisterSubscriber may be called from
// any thread. From another thread, registering and unregistering wait until the reactor thread has
// applied the change; from the reactor thread (inside a callback) they apply at once. Callbacks other
// than getEventMask run without the reactor's lock.
// Lifetime: reference counted; the owner stops the reactor before dropping its last reference (a reactor
// destroyed while running is stopped first).
class SelectReactor : public virtual net::IReactor, public virtual Common::PlatformThread::IDelegate {
public:
  static constexpr size_t kMaxSubscribers = 1023;

  SelectReactor(int32_t deadSocketCheckInterval, int32_t deadSocketTimeout, int32_t selectTimeout);
  ~SelectReactor() override;

  // The select reactor behind a reactor of this module. Throws socketio::InternalException for null or a
  // foreign reactor.
  static SelectReactor* fromReactor(net::IReactor* reactor);

  // Throws socketio::InternalException when no thread can be made.
  void startProcessing() override;
  void stopProcessing() override;

  // Returns once `subscriber` is listed. Throws socketio::InternalException "too many open sockets" when
  // 1023 are listed, "select reactor is no longer operational" when the reactor is not running or stops
  // meanwhile; a refused subscriber is left in no list and queues nothing.
  void registerSubscriber(ISelectEventSubscriber* subscriber);
  // Returns once `subscriber` is no longer listed or the reactor has stopped. Never throws.
  void unregisterSubscriber(ISelectEventSubscriber* subscriber);
  bool hasSubscriber(ISelectEventSubscriber* subscriber) const;
  // A subscriber's event mask may have changed: the reactor asks every mask again before it next waits.
  // From another thread this ends the current wait at once (or the next one, when it comes before it);
  // on the reactor thread it does nothing, the masks being asked before every wait anyway. Never throws.
  void interestChanged();

  // The settings it was made with, in milliseconds.
  int32_t deadSocketCheckInterval() const { return deadSocketCheckInterval_; }
  int32_t deadSocketTimeout() const { return deadSocketTimeout_; }
  int32_t selectTimeout() const { return selectTimeout_; }

  // Sizes of the internal lists, for diagnostics.
  size_t subscriberCount() const;
  size_t queuedCommandCount() const;
  size_t refusedCount() const;

protected:
  // The wait of one cycle (poll); returns its result with errno set on failure.
  virtual int pollSockets(pollfd* fds, size_t count, int timeoutMs);

private:
  struct Command {
    bool add;
    Common::SmartPtr<ISelectEventSubscriber> subscriber;
  };
  using SubscriberList = std::vector<Common::SmartPtr<ISelectEventSubscriber>>;
  // The subscribers one pass calls, each with its events; the references keep them alive for the pass.
  using DueList = std::vector<std::pair<Common::SmartPtr<ISelectEventSubscriber>, short>>;

  void ThreadMain() override;

  bool onReactorThread() const;
  void addSubscriber(ISelectEventSubscriber* subscriber, bool throwWhenFull);
  void removeSubscriber(ISelectEventSubscriber* subscriber);
  bool hasSubscriberLocked(ISelectEventSubscriber* subscriber) const;
  bool hasFailedSubscriber(ISelectEventSubscriber* subscriber);
  void eraseQueuedCommands(ISelectEventSubscriber* subscriber);
  void processCommands();
  SubscriberList clearDeadSockets(uint64_t now);
  void terminate(const SubscriberList& ended, uint64_t now);
  // Unbinds the subscribers still listed and tells them the reactor stopped; on the reactor thread, which
  // holds the lock on entry and on return.
  void releaseSubscribers();
  void dispatchEvents(const DueList& due, uint64_t now);
  void drop(ISelectEventSubscriber* subscriber);
  void wake();
  // Lock the reactor unless the reactor thread already holds it (a callback made under the lock).
  void lockUnlessHeld();
  void unlockUnlessHeld();

  const int32_t deadSocketTimeout_;
  const int32_t deadSocketCheckInterval_;
  const int32_t selectTimeout_;

  mutable Common::Lock lock_;
  Common::ConditionVariable startedCondition_;
  Common::ConditionVariable wakeCondition_;
  Common::ConditionVariable changedCondition_;
  bool running_ = false;
  bool threadStarted_ = false;
  Common::PlatformThread::Handle thread_{};
  std::atomic<uint64_t> reactorThreadId_{0};
  SubscriberList subscribers_;
  SubscriberList refused_;
  std::deque<Command> commands_;
  // Commands queued and applied so far: a registering thread waits for its own command to be applied,
  // not for its subscriber to be listed (it may already have come and gone in its first dispatch).
  uint64_t commandsQueued_ = 0;
  uint64_t commandsApplied_ = 0;

  // Touched by the reactor thread only: whether it holds lock_ right now.
  bool reactorHoldsLock_ = false;
  // Reactor thread only: the bounded look for the next event before a wait.
  Common::SpinWait eventSpin_;
  // Wakes the poll when a command is queued, a subscriber's interest changes or the reactor stops.
  int wakeFd_ = -1;
};

}  // namespace socketio
