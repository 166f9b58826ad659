#include "SelectReactor.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <exception>
#include <string>

#include "InternalException.h"

namespace socketio {
namespace {

log4cxx::LoggerPtr selectReactorLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.socketio.SelectReactor");
  return l;
}

// How long the reactor looks for the next event before it sleeps: a few loopback round trips.
const std::chrono::microseconds kEventSpin(150);

const char* const kTooManySockets = "too many open sockets";
const char* const kNotOperational = "select reactor is no longer operational";

// "host:port" of the socket's peer, numeric, without the prefix of an IPv4-mapped address.
std::string peerText(socket_t s) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getpeername(toFd(s), reinterpret_cast<sockaddr*>(&address), &length) != 0) return ":";
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), port, sizeof(port),
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string h = host;
  if (h.compare(0, 7, "::ffff:") == 0) h.erase(0, 7);
  return h + ":" + port;
}

short pollEventsFor(short mask) {
  short events = 0;
  if (mask & Read) events |= POLLIN;
  if (mask & Write) events |= POLLOUT;
  if (mask & Exception) events |= POLLPRI;
  return events;
}

// What select would have reported for the asked mask: an error or hang-up makes a socket both readable and
// writable; a descriptor that is not open (POLLNVAL) is reported readable so that its owner's read fails
// and it ends alone, where select would have failed for every socket.
short deliveredFor(short mask, short revents) {
  short events = 0;
  if ((mask & Read) && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL | POLLRDHUP))) events |= Read;
  if ((mask & Write) && (revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL))) events |= Write;
  if ((mask & Exception) && (revents & POLLPRI)) events |= Exception;
  return events;
}

}  // namespace

SelectReactor::SelectReactor(int32_t deadSocketCheckInterval, int32_t deadSocketTimeout, int32_t selectTimeout)
    : deadSocketTimeout_(deadSocketTimeout),
      deadSocketCheckInterval_(deadSocketCheckInterval),
      selectTimeout_(selectTimeout),
      startedCondition_(&lock_),
      wakeCondition_(&lock_),
      changedCondition_(&lock_) {
  LOG4CXX_TRACE(selectReactorLogger(), "ctor");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SelectReactor::~SelectReactor() {
  LOG4CXX_TRACE(selectReactorLogger(), "dtor");
  // An owner that forgot to stop would leave the thread running on a freed reactor.
  if (threadStarted_ && !onReactorThread()) stopProcessing();
  closeFd(wakeFd_);
}

SelectReactor* SelectReactor::fromReactor(net::IReactor* reactor) {
  auto* select = dynamic_cast<SelectReactor*>(reactor);
  if (select == nullptr) throw InternalException("the reactor was not made by this network module", true);
  return select;
}

bool SelectReactor::onReactorThread() const {
  return reactorThreadId_ != 0 && reactorThreadId_ == Common::PlatformThread::CurrentId();
}

void SelectReactor::lockUnlessHeld() {
  if (!(onReactorThread() && reactorHoldsLock_)) lock_.Acquire();
}

void SelectReactor::unlockUnlessHeld() {
  if (!(onReactorThread() && reactorHoldsLock_)) lock_.Release();
}

void SelectReactor::wake() {
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
  }
  wakeCondition_.Signal();
}

void SelectReactor::interestChanged() {
  if (onReactorThread() || wakeFd_ < 0) return;
  // The counter stays readable until the reactor thread reads it after its wait, so a change made just
  // before the wait is not lost.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void SelectReactor::startProcessing() {
  LOG4CXX_TRACE(selectReactorLogger(), "startProcessing()");
  Common::AutoLock guard(lock_);
  if (threadStarted_) return;
  running_ = true;
  reactorThreadId_ = 0;
  if (!Common::PlatformThread::Create(0, this, &thread_)) {
    running_ = false;
    throw InternalException("unable to start the reactor thread", true);
  }
  threadStarted_ = true;
  while (reactorThreadId_.load() == 0) startedCondition_.Wait();
}

void SelectReactor::stopProcessing() {
  LOG4CXX_TRACE(selectReactorLogger(), "stopProcessing()");
  lock_.Acquire();
  running_ = false;
  wake();
  changedCondition_.Broadcast();
  const bool joinable = threadStarted_ && !onReactorThread();
  const Common::PlatformThread::Handle thread = thread_;
  lock_.Release();
  if (!joinable) {
    if (threadStarted_) LOG4CXX_ERROR(selectReactorLogger(), "stopProcessing() called on the reactor thread, not joining it");
    return;
  }
  Common::PlatformThread::Join(thread);

  SubscriberList subscribers;
  SubscriberList refused;
  std::deque<Command> commands;
  {
    Common::AutoLock guard(lock_);
    threadStarted_ = false;
    thread_ = {};
    reactorThreadId_ = 0;
    subscribers.swap(subscribers_);
    refused.swap(refused_);
    commands.swap(commands_);
  }
  // The references go without the lock: a subscriber's destructor may call back into the reactor.
}

void SelectReactor::addSubscriber(ISelectEventSubscriber* subscriber, bool throwWhenFull) {
  LOG4CXX_TRACE(selectReactorLogger(), "addSubscriber");
  if (subscribers_.size() >= kMaxSubscribers) {
    if (throwWhenFull) throw InternalException(kTooManySockets, true);
    refused_.emplace_back(subscriber);
    return;
  }
  subscriber->setReactor(this, currentTick());
  subscribers_.emplace_back(subscriber);
}

void SelectReactor::removeSubscriber(ISelectEventSubscriber* subscriber) {
  LOG4CXX_TRACE(selectReactorLogger(), "removeSubscriber");
  const uint64_t zero = 0;
  auto it = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
  if (it == subscribers_.end()) return;
  Common::SmartPtr<ISelectEventSubscriber> keep = *it;
  subscriber->setReactor(nullptr, zero);
  subscribers_.erase(it);
}

bool SelectReactor::hasSubscriberLocked(ISelectEventSubscriber* subscriber) const {
  return std::find(subscribers_.begin(), subscribers_.end(), subscriber) != subscribers_.end();
}

bool SelectReactor::hasSubscriber(ISelectEventSubscriber* subscriber) const {
  LOG4CXX_TRACE(selectReactorLogger(), "hasSubscriber");
  Common::AutoLock guard(lock_);
  return hasSubscriberLocked(subscriber);
}

bool SelectReactor::hasFailedSubscriber(ISelectEventSubscriber* subscriber) {
  LOG4CXX_TRACE(selectReactorLogger(), "hasFailedSubscriber");
  auto it = std::find(refused_.begin(), refused_.end(), subscriber);
  if (it == refused_.end()) return false;
  refused_.erase(it);
  return true;
}

void SelectReactor::eraseQueuedCommands(ISelectEventSubscriber* subscriber) {
  commands_.erase(std::remove_if(commands_.begin(), commands_.end(),
                                 [subscriber](const Command& c) { return c.subscriber == subscriber; }),
                  commands_.end());
}

size_t SelectReactor::subscriberCount() const {
  Common::AutoLock guard(lock_);
  return subscribers_.size();
}

size_t SelectReactor::queuedCommandCount() const {
  Common::AutoLock guard(lock_);
  return commands_.size();
}

size_t SelectReactor::refusedCount() const {
  Common::AutoLock guard(lock_);
  return refused_.size();
}

void SelectReactor::registerSubscriber(ISelectEventSubscriber* subscriber) {
  LOG4CXX_TRACE(selectReactorLogger(), "registerSubscriber");
  if (onReactorThread()) {
    lockUnlessHeld();
    try {
      addSubscriber(subscriber, true);
    } catch (...) {
      unlockUnlessHeld();
      throw;
    }
    changedCondition_.Broadcast();
    unlockUnlessHeld();
    return;
  }
  Common::AutoLock guard(lock_);
  if (!running_) throw InternalException(kNotOperational, true);
  commands_.push_back(Command{true, subscriber});
  const uint64_t ticket = ++commandsQueued_;
  wake();
  while (commandsApplied_ < ticket) {
    if (!running_) {
      // Never leave a queued registration behind: its owner is about to close the socket.
      eraseQueuedCommands(subscriber);
      throw InternalException(kNotOperational, true);
    }
    changedCondition_.Wait();
  }
  if (hasFailedSubscriber(subscriber)) throw InternalException(kTooManySockets, true);
  if (!running_) throw InternalException(kNotOperational, true);
}

void SelectReactor::unregisterSubscriber(ISelectEventSubscriber* subscriber) {
  LOG4CXX_TRACE(selectReactorLogger(), "unregisterSubscriber");
  if (onReactorThread()) {
    lockUnlessHeld();
    removeSubscriber(subscriber);
    changedCondition_.Broadcast();
    unlockUnlessHeld();
    return;
  }
  Common::AutoLock guard(lock_);
  if (!running_) {
    eraseQueuedCommands(subscriber);
    return;
  }
  commands_.push_back(Command{false, subscriber});
  wake();
  while (running_ && hasSubscriberLocked(subscriber)) changedCondition_.Wait();
}

void SelectReactor::processCommands() {
  if (commands_.empty()) return;
  LOG4CXX_TRACE(selectReactorLogger(), "processCommands");
  std::deque<Command> commands;
  commands.swap(commands_);
  for (const Command& c : commands) {
    if (c.add)
      addSubscriber(c.subscriber.get(), false);
    else
      removeSubscriber(c.subscriber.get());
  }
  commandsApplied_ = commandsQueued_;
  changedCondition_.Broadcast();
}

SelectReactor::SubscriberList SelectReactor::clearDeadSockets(uint64_t now) {
  LOG4CXX_TRACE(selectReactorLogger(), "clearDeadSockets");
  SubscriberList ended;
  const SubscriberList copy = subscribers_;
  for (const auto& s : copy) {
    const uint64_t last = s->getLastActivity();
    // A thread that holds a channel's reading notes its activity itself, possibly after `now` was taken:
    // the unsigned difference would wrap and end the liveliest connection.
    if (last == 0 || last >= now || now - last <= static_cast<uint64_t>(static_cast<int64_t>(deadSocketTimeout_)))
      continue;
    LOG4CXX_WARN(selectReactorLogger(), "clearDeadSockets: subscriber to peer '" << peerText(s->getSocket().load())
                                                                     << "' timed out and is being terminated");
    s->closeSocketNow();
    removeSubscriber(s.get());
    ended.push_back(s);
  }
  if (!ended.empty()) changedCondition_.Broadcast();
  return ended;
}

// Tells subscribers that the reactor ended (socket closed, already unbound): one last Read event. Runs
// without the lock, so that a handler that waits for another thread cannot block the reactor's users.
void SelectReactor::terminate(const SubscriberList& ended, uint64_t now) {
  const short read = Read;
  for (const auto& s : ended) {
    try {
      s->onEvents(read, now);
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(selectReactorLogger(), "exception caught while dispatching socket event: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(selectReactorLogger(), "unknown exception caught while dispatching socket event");
    }
  }
}

void SelectReactor::drop(ISelectEventSubscriber* subscriber) {
  Common::AutoLock guard(lock_);
  subscriber->closeSocketNow();
  removeSubscriber(subscriber);
  changedCondition_.Broadcast();
}

void SelectReactor::dispatchEvents(const DueList& due, uint64_t now) {
  for (const auto& [subscriber, events] : due) {
    try {
      if (!subscriber->onEvents(events, now)) drop(subscriber.get());
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(selectReactorLogger(), "exception caught while dispatching socket event: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(selectReactorLogger(), "unknown exception caught while dispatching socket event");
    }
  }
}

int SelectReactor::pollSockets(pollfd* fds, size_t count, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
}

void SelectReactor::ThreadMain() {
  Common::PlatformThread::SetName("net.SelectReactor");
  const int timeoutMs = selectTimeout_ < 0 ? 0 : selectTimeout_;
  // An interval of 0 switches the sweep off whatever the wait is.
  int64_t sweepPeriod = 0;
  if (deadSocketCheckInterval_ > 0) sweepPeriod = selectTimeout_ >= 1 ? deadSocketCheckInterval_ / selectTimeout_ : 1;
  uint64_t cycle = 0;

  std::vector<pollfd> fds;
  std::vector<short> masks;
  DueList due;
  bool lastCycleHadEvents = false;

  lock_.Acquire();
  reactorHoldsLock_ = true;
  reactorThreadId_ = Common::PlatformThread::CurrentId();
  startedCondition_.Signal();

  auto unlock = [this] {
    reactorHoldsLock_ = false;
    lock_.Release();
  };
  auto relock = [this] {
    lock_.Acquire();
    reactorHoldsLock_ = true;
  };

  while (running_) {
    processCommands();
    if (sweepPeriod > 0 && cycle % static_cast<uint64_t>(sweepPeriod) == 0) {
      const SubscriberList ended = clearDeadSockets(currentTick());
      if (!ended.empty()) {
        unlock();
        terminate(ended, currentTick());
        relock();
        continue;  // the list changed; the cycle counter moves on with the next poll
      }
    }
    if (subscribers_.empty()) {
      reactorHoldsLock_ = false;
      wakeCondition_.Wait();
      reactorHoldsLock_ = true;
      continue;
    }

    const size_t n = subscribers_.size();
    fds.assign(n + 1, pollfd{-1, 0, 0});
    masks.assign(n, 0);
    bool anyPending = false;
    int waitMs = timeoutMs;
    for (size_t i = 0; i < n; ++i) {
      const short mask = subscribers_[i]->getEventMask();
      const int64_t within = subscribers_[i]->askAgainWithin();
      if (within >= 0) waitMs = static_cast<int>(std::min<int64_t>(waitMs, (within + 999) / 1000));
      masks[i] = mask;
      const short wanted = pollEventsFor(mask);
      if (wanted != 0) fds[i] = pollfd{toFd(subscribers_[i]->getSocket().load()), wanted, 0};
      if (mask & Pending) anyPending = true;
    }
    fds[n] = pollfd{wakeFd_, POLLIN, 0};

    unlock();
    int ready = 0;
    int pollError = 0;
    auto look = [&] {
      ready = pollSockets(fds.data(), fds.size(), 0);
      pollError = errno;
      return ready != 0;
    };
    // After a cycle with events the next event (the answer to what was just sent, a caller's next call)
    // often comes within a loopback round trip; looking for it costs this thread a poll per look, where
    // sleeping for it costs the wake-up of an idle processor. A reactor woken only by its time-out sleeps
    // at once.
    const bool spun = !anyPending && timeoutMs > 0 && lastCycleHadEvents && eventSpin_.spinIfAllowed(look, kEventSpin);
    if (!spun) {
      ready = pollSockets(fds.data(), fds.size(), anyPending ? 0 : waitMs);
      pollError = errno;
    }
    lastCycleHadEvents = ready > 0;
    relock();

    if (ready < 0) {
      if (pollError != EINTR) {
        LOG4CXX_FATAL(selectReactorLogger(), "select returned < 0");
        // No subscriber is left hanging: each one is ended as the idle sweep ends one.
        SubscriberList ended = subscribers_;
        for (const auto& s : ended) {
          s->closeSocketNow();
          removeSubscriber(s.get());
        }
        changedCondition_.Broadcast();
        unlock();
        terminate(ended, currentTick());
        relock();
      }
    } else {
      if (fds[n].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof(count));
      }
      // Only the subscribers with events are kept for the pass: with many idle sockets a full copy of
      // the list would cost more than the dispatch.
      due.clear();
      for (size_t i = 0; i < n; ++i) {
        short events = deliveredFor(masks[i], fds[i].revents);
        if (masks[i] & Pending) events |= Pending;
        if (events != 0) due.emplace_back(subscribers_[i], events);
      }
      if (!due.empty()) {
        unlock();
        dispatchEvents(due, currentTick());
        due.clear();
        relock();
      }
    }
    ++cycle;
  }
  releaseSubscribers();
  reactorHoldsLock_ = false;
  lock_.Release();
}

void SelectReactor::releaseSubscribers() {
  // A subscriber and its handler often hold each other (a WebSocket channel in its closing handshake
  // holds the channel below it, which holds it as its handler), and only a callback would end either.
  SubscriberList stopped;
  stopped.swap(subscribers_);
  const uint64_t zero = 0;
  for (const auto& s : stopped) s->setReactor(nullptr, zero);
  changedCondition_.Broadcast();
  if (stopped.empty()) return;
  LOG4CXX_DEBUG(selectReactorLogger(), "releaseSubscribers: " << stopped.size() << " subscribers still listed");
  reactorHoldsLock_ = false;
  lock_.Release();
  for (const auto& s : stopped) {
    try {
      s->onReactorStopped();
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(selectReactorLogger(), "exception caught while telling a subscriber that the reactor stopped: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(selectReactorLogger(), "unknown exception caught while telling a subscriber that the reactor stopped");
    }
  }
  // The references go without the lock: a subscriber's destructor may call back into the reactor.
  stopped.clear();
  lock_.Acquire();
  reactorHoldsLock_ = true;
}

}  // namespace socketio
