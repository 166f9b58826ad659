#include "SelectReactor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InternalException.h"
#include "WaitFor.h"
#include "common/SpinWait.h"
#include "testing/LogCapture.h"

namespace {

using nettest::waitFor;

// A subscriber over one end of a socket pair; records every call.
class FakeSubscriber : public socketio::ISelectEventSubscriber {
public:
  explicit FakeSubscriber(short mask = socketio::Read) : mask_(mask) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    socket_ = socketio::fromFd(fds[0]);
    peer_ = fds[1];
  }
  ~FakeSubscriber() override {
    socketio::closeSocket(socket_);
    socketio::closeFd(peer_);
  }

  short getEventMask() override { return mask_.load(); }
  bool onEvents(const short& events, const uint64_t& now) override {
    std::lock_guard<std::mutex> g(m_);
    eventLog.push_back(events);
    boundAtEvent.push_back(reactor_.get() != nullptr);
    socketAtEvent.push_back(socket_.load());
    lastActivity_ = now;
    if (onEventsHook) return onEventsHook(events);
    if (events & socketio::Read) {
      char buffer[64];
      const ssize_t n = ::recv(socketio::toFd(socket_.load()), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) return false;
    }
    return true;
  }
  socketio::SocketHandle& getSocket() override { return socket_; }
  socketio::SelectReactor* getReactor() override { return reactor_.get(); }
  void setReactor(socketio::SelectReactor* reactor, const uint64_t& now) override {
    reactor_ = reactor;
    lastActivity_ = now;
    ++setReactorCalls;
  }
  uint64_t getLastActivity() override {
    if (exempt) return 0;
    // Activity noted by another thread after the sweep took its time.
    if (ahead) return socketio::currentTick() + 1;
    return lastActivity_.load();
  }
  void onReactorStopped() override {
    std::lock_guard<std::mutex> g(m_);
    stopNotices.push_back(Common::PlatformThread::GetName() + (reactor_ ? " bound" : " unbound"));
  }

  std::vector<short> events() {
    std::lock_guard<std::mutex> g(m_);
    return eventLog;
  }

  int peer_ = -1;
  std::atomic<short> mask_;
  std::atomic<bool> exempt{false};
  std::atomic<bool> ahead{false};
  std::atomic<int> setReactorCalls{0};
  std::function<bool(short)> onEventsHook;
  std::mutex m_;
  std::vector<short> eventLog;
  std::vector<bool> boundAtEvent;
  std::vector<socketio::socket_t> socketAtEvent;
  // Per onReactorStopped: the calling thread's name and whether the subscriber was still bound.
  std::vector<std::string> stopNotices;

private:
  socketio::SocketHandle socket_{socketio::kInvalidSocket};
  Common::SmartPtr<socketio::SelectReactor> reactor_;
  std::atomic<uint64_t> lastActivity_{0};
};

std::string internalErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const socketio::InternalException& e) {
    return e.what();
  }
  return "(no exception)";
}

class ReactorTest : public ::testing::Test {
protected:
  void start(int32_t interval, int32_t timeout, int32_t wait) {
    reactor = new socketio::SelectReactor(interval, timeout, wait);
    reactor->startProcessing();
  }
  void TearDown() override {
    if (reactor) reactor->stopProcessing();
  }
  Common::SmartPtr<socketio::SelectReactor> reactor;
};

TEST_F(ReactorTest, CrossThreadRegistrationReturnsOnceListedAndEventsFlow) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> s(new FakeSubscriber);
  reactor->registerSubscriber(s.get());
  EXPECT_TRUE(reactor->hasSubscriber(s.get()));
  EXPECT_EQ(s->getReactor(), reactor.get());
  ASSERT_EQ(::write(s->peer_, "x", 1), 1);
  EXPECT_TRUE(waitFor([&] { return !s->events().empty(); }));
  EXPECT_EQ(s->events().front(), socketio::Read);

  reactor->unregisterSubscriber(s.get());
  EXPECT_FALSE(reactor->hasSubscriber(s.get()));
  EXPECT_EQ(s->getReactor(), nullptr);
  reactor->unregisterSubscriber(s.get());  // not listed: harmless
}

TEST_F(ReactorTest, RegistrationReturnsWhenTheSubscriberEndsInItsFirstDispatch) {
  // The peer is gone before registration: the first dispatch reads the end and drops the subscriber,
  // possibly before the registering thread looks. Registration must return all the same.
  start(0, 300000, 20);
  for (int i = 0; i < 50; ++i) {
    Common::SmartPtr<FakeSubscriber> s(new FakeSubscriber);
    socketio::closeFd(s->peer_);
    s->peer_ = -1;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread registering([r = reactor, s, done] {
      try {
        r->registerSubscriber(s.get());
      } catch (...) {
      }
      done->set_value();
    });
    if (returned.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Stuck in the registration: the test fails and leaves the thread where it hangs.
      registering.detach();
      FAIL() << "registration did not return in round " << i;
    }
    // Joined, not left to run on: its copy of the reactor may be the last one, and a thread still letting
    // go of it while the program exits crashes the exit.
    registering.join();
    EXPECT_TRUE(waitFor([&] { return !reactor->hasSubscriber(s.get()); }));
  }
}

TEST_F(ReactorTest, RegistrationFromInsideACallbackIsImmediate) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> trigger(new FakeSubscriber);
  Common::SmartPtr<FakeSubscriber> added(new FakeSubscriber);
  std::atomic<bool> listedAtOnce{false};
  trigger->onEventsHook = [&](short) {
    char c;
    ::recv(socketio::toFd(trigger->getSocket().load()), &c, 1, MSG_DONTWAIT);
    reactor->registerSubscriber(added.get());
    listedAtOnce = reactor->hasSubscriber(added.get()) && reactor->queuedCommandCount() == 0;
    reactor->unregisterSubscriber(trigger.get());
    return true;
  };
  reactor->registerSubscriber(trigger.get());
  ASSERT_EQ(::write(trigger->peer_, "x", 1), 1);
  // The trigger leaves only after the hook has looked, so its absence means the hook is done.
  EXPECT_TRUE(waitFor([&] { return !reactor->hasSubscriber(trigger.get()); }));
  EXPECT_TRUE(listedAtOnce);
  EXPECT_TRUE(reactor->hasSubscriber(added.get()));
}

TEST_F(ReactorTest, The1024thRegistrationIsRefusedAndLeavesNoTrace) {
  start(0, 300000, 20);
  std::vector<Common::SmartPtr<FakeSubscriber>> subscribers;
  for (size_t i = 0; i < socketio::SelectReactor::kMaxSubscribers; ++i) {
    subscribers.emplace_back(new FakeSubscriber);
    reactor->registerSubscriber(subscribers.back().get());
  }
  EXPECT_EQ(reactor->subscriberCount(), 1023u);
  Common::SmartPtr<FakeSubscriber> extra(new FakeSubscriber);
  kyrtest::LogCapture log;
  EXPECT_EQ(internalErrorOf([&] { reactor->registerSubscriber(extra.get()); }), "too many open sockets");
  EXPECT_EQ(log.count("netrel.socketio.InternalException", "WARN"), 1u);
  EXPECT_FALSE(reactor->hasSubscriber(extra.get()));
  EXPECT_EQ(reactor->refusedCount(), 0u);
  EXPECT_EQ(reactor->queuedCommandCount(), 0u);
  EXPECT_EQ(extra->getRefCount(), 1);  // nobody kept a reference
  EXPECT_EQ(extra->setReactorCalls.load(), 0);

  // Room again after one leaves.
  reactor->unregisterSubscriber(subscribers.front().get());
  reactor->registerSubscriber(extra.get());
  EXPECT_TRUE(reactor->hasSubscriber(extra.get()));
}

TEST_F(ReactorTest, RegistrationOutsideTheRunningReactorFailsWithoutGhost) {
  reactor = new socketio::SelectReactor(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> early(new FakeSubscriber);
  EXPECT_EQ(internalErrorOf([&] { reactor->registerSubscriber(early.get()); }), "select reactor is no longer operational");
  EXPECT_EQ(reactor->queuedCommandCount(), 0u);
  reactor->startProcessing();
  Common::SmartPtr<FakeSubscriber> probe(new FakeSubscriber);
  reactor->registerSubscriber(probe.get());  // a full cycle has run since the start
  EXPECT_FALSE(reactor->hasSubscriber(early.get()));
  EXPECT_EQ(early->setReactorCalls.load(), 0);

  reactor->stopProcessing();
  EXPECT_EQ(reactor->subscriberCount(), 0u);
  // Stopping unbinds it and gives it the stop notice, no event.
  EXPECT_EQ(probe->setReactorCalls.load(), 2);
  EXPECT_EQ(probe->stopNotices.size(), 1u);
  EXPECT_TRUE(probe->events().empty());
  EXPECT_EQ(internalErrorOf([&] { reactor->registerSubscriber(probe.get()); }), "select reactor is no longer operational");
  EXPECT_EQ(reactor->queuedCommandCount(), 0u);
  reactor->unregisterSubscriber(probe.get());  // returns at once on a stopped reactor

  reactor->startProcessing();  // a stopped reactor starts again
  reactor->registerSubscriber(probe.get());
  EXPECT_TRUE(reactor->hasSubscriber(probe.get()));
}

TEST_F(ReactorTest, StopWakesAWaitingRegistration) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> blocker(new FakeSubscriber);
  std::atomic<bool> inCallback{false};
  std::atomic<bool> release{false};
  blocker->onEventsHook = [&](short) {
    inCallback = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  blocker->mask_ = socketio::Pending;
  reactor->registerSubscriber(blocker.get());
  ASSERT_TRUE(waitFor([&] { return inCallback.load(); }));

  Common::SmartPtr<FakeSubscriber> late(new FakeSubscriber);
  std::string message;
  std::atomic<bool> done{false};
  std::thread registering([&] {
    message = internalErrorOf([&] { reactor->registerSubscriber(late.get()); });
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return reactor->queuedCommandCount() == 1; }));
  std::thread stopping([&] { reactor->stopProcessing(); });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  release = true;
  registering.join();
  stopping.join();
  EXPECT_EQ(message, "select reactor is no longer operational");
  EXPECT_EQ(reactor->queuedCommandCount(), 0u);
  EXPECT_EQ(reactor->subscriberCount(), 0u);
}

TEST_F(ReactorTest, PendingIsDeliveredEveryCycleWithoutSocketActivity) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> s(new FakeSubscriber(socketio::Pending));
  reactor->registerSubscriber(s.get());
  EXPECT_TRUE(waitFor([&] { return s->events().size() >= 3; }));
  for (short e : s->events()) EXPECT_EQ(e, socketio::Pending);
}

TEST_F(ReactorTest, IdleSweepEndsOnlySubscribersIdleForLongerThanTheLimit) {
  start(50, 200, 10);
  Common::SmartPtr<FakeSubscriber> idle(new FakeSubscriber);
  Common::SmartPtr<FakeSubscriber> exempt(new FakeSubscriber);
  exempt->exempt = true;
  // A channel read by another thread notes its activity there, possibly later than the sweep's "now".
  Common::SmartPtr<FakeSubscriber> busy(new FakeSubscriber);
  busy->ahead = true;
  kyrtest::LogCapture log;
  const uint64_t registered = socketio::currentTick();
  reactor->registerSubscriber(idle.get());
  reactor->registerSubscriber(exempt.get());
  reactor->registerSubscriber(busy.get());
  ASSERT_TRUE(waitFor([&] { return !idle->events().empty(); }));
  const uint64_t swept = socketio::currentTick();
  EXPECT_GT(swept - registered, 200u);
  EXPECT_FALSE(reactor->hasSubscriber(idle.get()));
  ASSERT_EQ(idle->events().size(), 1u);
  EXPECT_EQ(idle->events()[0], socketio::Read);
  EXPECT_FALSE(idle->boundAtEvent[0]);  // unbound before it hears of it
  EXPECT_EQ(idle->socketAtEvent[0], socketio::kInvalidSocket);
  EXPECT_TRUE(log.contains("clearDeadSockets: subscriber to peer '"));
  EXPECT_EQ(log.count("netrel.socketio.SelectReactor", "WARN"), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(reactor->hasSubscriber(exempt.get()));
  EXPECT_TRUE(exempt->events().empty());
  EXPECT_TRUE(reactor->hasSubscriber(busy.get()));
  EXPECT_TRUE(busy->events().empty());
}

TEST_F(ReactorTest, SweptSubscribersHearOfItWithoutTheReactorLock) {
  start(20, 50, 10);
  Common::SmartPtr<FakeSubscriber> idle(new FakeSubscriber);
  std::atomic<int> otherThreadAnswered{-1};
  idle->onEventsHook = [&](short) {
    // A handler that waits for another thread which needs the reactor: with the lock held this would
    // never finish.
    std::thread other([&] { otherThreadAnswered = reactor->hasSubscriber(idle.get()) ? 1 : 0; });
    const bool answered = waitFor([&] { return otherThreadAnswered.load() >= 0; }, std::chrono::milliseconds(2000));
    if (answered) other.join(); else other.detach();
    return false;
  };
  reactor->registerSubscriber(idle.get());
  ASSERT_TRUE(waitFor([&] { return !idle->events().empty(); }));
  EXPECT_TRUE(waitFor([&] { return otherThreadAnswered.load() == 0; }, std::chrono::milliseconds(3000)));
}

// What is still listed when the reactor stops is unbound and told so once, on the reactor thread, and the
// reactor lets go of it; what left before hears nothing.
TEST_F(ReactorTest, SubscribersListedAtTheStopAreUnboundAndToldOnce) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> listed(new FakeSubscriber);
  Common::SmartPtr<FakeSubscriber> left(new FakeSubscriber);
  reactor->registerSubscriber(listed.get());
  reactor->registerSubscriber(left.get());
  reactor->unregisterSubscriber(left.get());
  reactor->stopProcessing();
  EXPECT_EQ(listed->stopNotices, std::vector<std::string>{"net.SelectReactor unbound"});
  EXPECT_EQ(listed->getReactor(), nullptr);
  EXPECT_EQ(listed->getRefCount(), 1);
  EXPECT_TRUE(left->stopNotices.empty());
  EXPECT_FALSE(reactor->hasSubscriber(listed.get()));
}

TEST_F(ReactorTest, SweepIsOffWhenTheIntervalIsZeroOrBelowTheWait) {
  for (const auto& [interval, wait] : {std::pair{0, 10}, std::pair{5, 10}, std::pair{0, 0}}) {
    start(interval, 30, wait);
    Common::SmartPtr<FakeSubscriber> s(new FakeSubscriber);
    reactor->registerSubscriber(s.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(reactor->hasSubscriber(s.get())) << interval << "/" << wait;
    EXPECT_TRUE(s->events().empty());
    reactor->stopProcessing();
    reactor.reset();
  }
}

TEST_F(ReactorTest, ADescriptorClosedBehindTheReactorEndsOnlyItsOwner) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> broken(new FakeSubscriber);
  Common::SmartPtr<FakeSubscriber> healthy(new FakeSubscriber);
  reactor->registerSubscriber(broken.get());
  reactor->registerSubscriber(healthy.get());
  // The descriptor goes away while the reactor still lists it: the reactor must not drop every socket.
  const socketio::socket_t stale = broken->getSocket().load();
  ::close(socketio::toFd(stale));
  EXPECT_TRUE(waitFor([&] { return !reactor->hasSubscriber(broken.get()); }));
  ASSERT_EQ(::write(healthy->peer_, "x", 1), 1);
  EXPECT_TRUE(waitFor([&] { return !healthy->events().empty(); }));
  EXPECT_TRUE(reactor->hasSubscriber(healthy.get()));
}

// A reactor whose wait fails once, as poll can (out of memory).
class FailingPollReactor : public socketio::SelectReactor {
public:
  FailingPollReactor() : socketio::SelectReactor(0, 300000, 20) {}
  std::atomic<bool> failNext{false};

protected:
  int pollSockets(pollfd* fds, size_t count, int timeoutMs) override {
    if (failNext.exchange(false)) {
      errno = ENOMEM;
      return -1;
    }
    return socketio::SelectReactor::pollSockets(fds, count, timeoutMs);
  }
};

TEST_F(ReactorTest, AFailedWaitEndsEverySubscriberAndTellsEachOne) {
  Common::SmartPtr<FailingPollReactor> failing(new FailingPollReactor);
  reactor = failing.get();
  reactor->startProcessing();
  Common::SmartPtr<FakeSubscriber> a(new FakeSubscriber);
  Common::SmartPtr<FakeSubscriber> b(new FakeSubscriber);
  reactor->registerSubscriber(a.get());
  reactor->registerSubscriber(b.get());
  kyrtest::LogCapture log;
  failing->failNext = true;
  ASSERT_TRUE(waitFor([&] { return !a->events().empty() && !b->events().empty(); }));
  EXPECT_EQ(log.count("netrel.socketio.SelectReactor", "FATAL"), 1u);
  EXPECT_TRUE(log.contains("select returned < 0"));
  for (FakeSubscriber* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->events().size(), 1u);
    EXPECT_EQ(s->events()[0], socketio::Read);
    EXPECT_EQ(s->socketAtEvent[0], socketio::kInvalidSocket);
    EXPECT_FALSE(s->boundAtEvent[0]);
  }
  EXPECT_EQ(reactor->subscriberCount(), 0u);
  // The reactor goes on serving.
  Common::SmartPtr<FakeSubscriber> later(new FakeSubscriber);
  reactor->registerSubscriber(later.get());
  ASSERT_EQ(::write(later->peer_, "x", 1), 1);
  EXPECT_TRUE(waitFor([&] { return !later->events().empty(); }));
}

TEST_F(ReactorTest, ExceptionsFromCallbacksAreLoggedAndDispatchGoesOn) {
  start(0, 300000, 20);
  Common::SmartPtr<FakeSubscriber> thrower(new FakeSubscriber(socketio::Pending));
  std::atomic<int> calls{0};
  thrower->onEventsHook = [&](short) -> bool {
    ++calls;
    throw std::runtime_error("boom");
  };
  Common::SmartPtr<FakeSubscriber> other(new FakeSubscriber(socketio::Pending));
  kyrtest::LogCapture log;
  reactor->registerSubscriber(thrower.get());
  reactor->registerSubscriber(other.get());
  EXPECT_TRUE(waitFor([&] { return calls >= 2 && other->events().size() >= 2; }));
  EXPECT_TRUE(log.contains("exception caught while dispatching socket event: boom"));
  // The hook refers to this test's locals: the reactor thread must stop calling it before they go.
  reactor->stopProcessing();
}

// A reactor that notes each wait: its time-out and when it began.
class RecordingPollReactor : public socketio::SelectReactor {
public:
  struct Wait {
    int timeoutMs;
    std::chrono::steady_clock::time_point at;
  };
  RecordingPollReactor() : socketio::SelectReactor(0, 300000, 20) {}
  std::vector<Wait> waits() {
    std::lock_guard<std::mutex> g(m_);
    return waits_;
  }
  void forget() {
    std::lock_guard<std::mutex> g(m_);
    waits_.clear();
  }

protected:
  int pollSockets(pollfd* fds, size_t count, int timeoutMs) override {
    {
      std::lock_guard<std::mutex> g(m_);
      waits_.push_back(Wait{timeoutMs, std::chrono::steady_clock::now()});
    }
    return socketio::SelectReactor::pollSockets(fds, count, timeoutMs);
  }

private:
  std::mutex m_;
  std::vector<Wait> waits_;
};

// After a cycle with events the reactor looks for the next one without sleeping (polls that do not wait),
// for a bounded time, then sleeps; woken only by its time-out it sleeps again at once.
TEST_F(ReactorTest, LooksBrieflyForTheNextEventOnlyAfterACycleWithEvents) {
  if (!Common::SpinWait::mayRunElsewhere()) GTEST_SKIP() << "the test runs on one processor";
  Common::SmartPtr<RecordingPollReactor> recording(new RecordingPollReactor);
  reactor = recording.get();
  reactor->startProcessing();
  Common::SmartPtr<FakeSubscriber> s(new FakeSubscriber);
  reactor->registerSubscriber(s.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  recording->forget();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& wait : recording->waits()) EXPECT_EQ(wait.timeoutMs, 20);

  // A spin that ran out lets the next waits sleep at once (a loaded machine): one event more than those.
  bool spun = false;
  for (int i = 0; i <= Common::SpinWait::maxSkipsAfterMiss() + 1 && !spun; ++i) {
    recording->forget();
    const size_t seen = s->events().size();
    ASSERT_EQ(::write(s->peer_, "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return s->events().size() > seen; }));
    // The sleep that follows the event's cycle.
    ASSERT_TRUE(waitFor([&] {
      const auto waits = recording->waits();
      return waits.size() >= 2 && waits.back().timeoutMs == 20;
    }));
    const auto waits = recording->waits();
    // The first wait is the one the event ended; the looks come between it and the last.
    size_t looks = 0;
    for (size_t w = 1; w + 1 < waits.size(); ++w) {
      EXPECT_EQ(waits[w].timeoutMs, 0);
      ++looks;
    }
    if (looks == 0) continue;
    spun = true;
    // 150 us, with room for a loaded machine and an instrumented build.
    EXPECT_LT(waits.back().at - waits[1].at, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(spun);
}

}  // namespace
