/*
 * Tests the heartbeat monitor and its thread against a fake remote object and a recording
 * callback, with real threads and real time. The fake remote hands out requests that sleep for a
 * set delay, record when and where they ran, and then succeed or fail through the handler. The
 * callback records its notices as text, so a test can compare whole sequences. Tests wait on
 * condition variables for things that must happen, and sleep for a few intervals to show that
 * nothing more does.
 */
#include "HeartbeatMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IRemoteRequest.h"
#include "HeartbeatMonitorThread.h"
#include "common/PlatformThread.h"
#include "testing/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one request saw: the method and timeout it was created with, the name of the thread that
// ran it, and its start and end.
struct Call {
  int methodId;
  std::string methodName;
  int timeout;
  std::string thread;
  Clock::time_point start;
  Clock::time_point end;
};

class FakeRemote;

// One heartbeat request: waits the remote's delay, then succeeds or fails through the handler.
class FakeRequest : public DORVI::IRemoteRequest {
public:
  FakeRequest(FakeRemote* remote, DORVI::ICompletionHandler* handler, Call call);
  DORVI::IPacketInserter& getPacketInserter() override { return packet_->getPacketInserter(); }
  void execute() override;

private:
  // Gives back the packet obtained from createOutPacket in the constructor, which is held by a
  // plain pointer.
  ~FakeRequest() override { packet_->release(); }
  Common::SmartPtr<FakeRemote> remote_;
  // Not owned; it lives on the stack of HeartbeatMonitor::execute for the length of the call.
  DORVI::ICompletionHandler* handler_;
  Call call_;
  DORVI::IPacket* packet_;
};

class FakeRemote : public DORVI::IRemoteObject {
public:
  // Read after the delay, so a request follows the mode set at that moment.
  enum Mode { Succeed, TimeOut, Fail };

  DORVI::IRemoteRequest* createRequest(const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler,
                                       int timeout) override {
    return new FakeRequest(this, handler, Call{method.id, method.name, timeout, "", {}, {}});
  }
  bool isSameObject(DORVI::IRemoteObject*) override { return false; }
  const int& objectId() const override { return id_; }
  DORVI::IConnection* getConnection() override { return nullptr; }

  void record(const Call& call) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  // Returns whatever was recorded when the count is reached or the time runs out, so callers must
  // check the size before indexing.
  std::vector<Call> waitForCalls(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return calls.size() >= count; });
    return calls;
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls.size();
  }

  std::atomic<int> mode{Succeed};
  std::atomic<int> delayMs{0};
  // True only while a request sleeps, which lets a test act in the middle of a heartbeat.
  std::atomic<bool> inCall{false};
  // Supplies the packet whose inserter each request offers for the call's arguments.
  Common::SmartPtr<DORVI::IPacketProtocol> protocol{new BinaryEncoding::PacketProtocol(nullptr, 16384, "")};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;

private:
  const int id_ = 5;
};

FakeRequest::FakeRequest(FakeRemote* remote, DORVI::ICompletionHandler* handler, Call call)
    : remote_(remote), handler_(handler), call_(std::move(call)), packet_(remote->protocol->createOutPacket(nullptr)) {}

void FakeRequest::execute() {
  call_.start = Clock::now();
  call_.thread = Common::PlatformThread::GetName();
  remote_->inCall = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(remote_->delayMs.load()));
  remote_->inCall = false;
  call_.end = Clock::now();
  // Recorded before the outcome is reported, because the handler's default reactions throw out of
  // this method. Failed calls are therefore counted as well.
  remote_->record(call_);
  if (remote_->mode == FakeRemote::TimeOut) handler_->onTimeOut(L"invocation request timed out");
  if (remote_->mode == FakeRemote::Fail) handler_->onRemoteException(L"remote failure");
}

// Serves only as an identity for the callback to compare; its own heartbeat does nothing.
class PlainObject : public DORVI::IObject {
public:
  const int& objectId() const override { return id_; }
  void heartbeat() override {}
  bool isSameObject(DORVI::IObject* other) override { return other == this; }

private:
  const int id_ = 7;
};

// Turns each notice into a word in a list. The expected object and cookie must be set before a
// monitor is added, since the heartbeat thread reads them without a lock.
class RecordingCallback : public DORVI::IHeartbeatMonitorCallback {
public:
  void heartbeatSuccess(DORVI::IObject* object, void* cookie) override { note("success", object, cookie); }
  bool heartbeatFail(DORVI::IObject* object, void* cookie) override {
    note("fail", object, cookie);
    return keepOnFail;
  }
  void heartbeatCancelled(DORVI::IObject* object, void* cookie) override { note("cancelled", object, cookie); }

  std::vector<std::string> waitFor(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return events.size() >= count; });
    return events;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }

  // The answer heartbeatFail gives: true keeps the monitor scheduled, false finishes it.
  std::atomic<bool> keepOnFail{false};
  DORVI::IObject* expectedObject = nullptr;
  void* expectedCookie = nullptr;

private:
  void note(const char* what, DORVI::IObject* object, void* cookie) {
    std::lock_guard<std::mutex> guard(mutex);
    // A notice with the wrong object or cookie gets a different text, so each comparison of events
    // checks the arguments too.
    events.push_back(object == expectedObject && cookie == expectedCookie ? what : std::string(what) + " (wrong arguments)");
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
};

// Supplies a thread that is not yet started, so each test chooses whether monitors are added
// before or after the start.
class HeartbeatTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An unusual value, so that finding 777 in a recorded call shows it came from the
    // configuration.
    config->setHeartbeatInvokeTimeout(777);
    config->setHeartbeatPollDelay(100);
    thread = new DORVI::HeartbeatMonitorThread(config.get());
    callback->expectedObject = object.get();
    callback->expectedCookie = &cookie;
  }
  // Also fits tests that never started the thread or have stopped it already: there is then
  // nothing to wait for or join.
  void TearDown() override { thread->stopMonitoring(true); }
  // The result is kept in a smart pointer because addMonitor takes no reference for its caller.
  // The default of -1 selects the 100 ms set in SetUp.
  Common::SmartPtr<DORVI::HeartbeatMonitor> add(int interval = -1) {
    return thread->addMonitor(object.get(), remote.get(), callback.get(), &cookie, interval);
  }

  int cookie = 0;
  Common::SmartPtr<DORVI::Config> config{new DORVI::Config()};
  Common::SmartPtr<DORVI::HeartbeatMonitorThread> thread;
  Common::SmartPtr<PlainObject> object{new PlainObject()};
  Common::SmartPtr<FakeRemote> remote{new FakeRemote()};
  Common::SmartPtr<RecordingCallback> callback{new RecordingCallback()};
};

TEST_F(HeartbeatTest, BeatsOneIntervalAfterAddingAndOneIntervalAfterEachEnd) {
  thread->startMonitoring();
  remote->delayMs = 30;
  const auto added = Clock::now();
  auto monitor = add();  // the configured 100 ms
  const auto calls = remote->waitForCalls(3);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_GE(calls[0].start - added, std::chrono::milliseconds(100));
  // Measured from the end of the previous call to the next start, so the 30 ms delay does not
  // count towards the interval.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(calls[i].start - calls[i - 1].end, std::chrono::milliseconds(100));
  for (const auto& call : calls) {
    EXPECT_EQ(call.methodId, 0);
    EXPECT_EQ(call.methodName, "heartbeat");
    EXPECT_EQ(call.timeout, 777);
    EXPECT_EQ(call.thread, "Core.HeartbeatMonitor");
  }
  monitor->setInvokeTimeout(55);
  // A heartbeat already under way may have copied the old timeout. With 3 calls seen, the one at
  // index 3 may still carry 777, but the one at index 4 must carry 55.
  const size_t seen = remote->count();
  EXPECT_EQ(remote->waitForCalls(seen + 2).at(seen + 1).timeout, 55);
  monitor->cancel();
  // cancel has waited for a running heartbeat, so this count is final. The 300 ms that follow
  // would have room for two more calls at about 130 ms each.
  const size_t afterCancel = remote->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(remote->count(), afterCancel);
  const auto events = callback->snapshot();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "cancelled");
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "success");
  EXPECT_EQ(monitor->getObject(), nullptr);
  // A second cancel finds the monitor finished and must add no further notice.
  monitor->cancel();
  EXPECT_EQ(callback->snapshot().size(), events.size());
}

TEST_F(HeartbeatTest, FailuresAreLoggedAndTheCallbackDecidesWhetherWatchingGoesOn) {
  const struct {
    const char* name;
    int mode;
    bool keep;
    const char* logLevel;
    const char* logText;
  } cases[] = {
      {"time-out, keep", FakeRemote::TimeOut, true, "WARN", "execute: invocation request timed out"},
      {"remote failure, stop", FakeRemote::Fail, false, "ERROR", "execute: remote failure"},
  };
  thread->startMonitoring();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kyrtest::LogCapture log;
    // A new remote and callback for each case start the counts at zero and leave the events of the
    // previous case behind.
    remote = new FakeRemote();
    callback = new RecordingCallback();
    callback->expectedObject = object.get();
    callback->expectedCookie = &cookie;
    remote->mode = c.mode;
    callback->keepOnFail = c.keep;
    auto monitor = add(50);
    if (c.keep) {
      EXPECT_EQ(callback->waitFor(3), std::vector<std::string>(3, "fail"));
      EXPECT_NE(monitor->getObject(), nullptr);
      monitor->cancel();
      EXPECT_EQ(callback->snapshot().back(), "cancelled");
    } else {
      EXPECT_EQ(callback->waitFor(1), std::vector<std::string>{"fail"});
      // The event is noted before execute retakes the lock and finishes the monitor, so the pause
      // lets that complete. It also spans six intervals of 50 ms in which no second call may come.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(remote->count(), 1u);
      EXPECT_EQ(monitor->getObject(), nullptr);
      EXPECT_EQ(monitor->getCallback(), nullptr);
      EXPECT_EQ(monitor->getCookie(), nullptr);
      monitor->cancel();
      // The monitor ended itself through the callback's answer, so cancel must not add a cancelled
      // notice.
      EXPECT_EQ(callback->snapshot(), std::vector<std::string>{"fail"});
    }
    bool logged = false;
    for (const auto& e : log.events("DORVI.Core.HeartbeatMonitor", c.logLevel)) logged |= e.message == c.logText;
    EXPECT_TRUE(logged);
  }
}

TEST_F(HeartbeatTest, CancelWaitsForTheHeartbeatInProgressAndItsCallback) {
  thread->startMonitoring();
  remote->delayMs = 300;
  auto monitor = add(20);
  // Polls for up to about a second until the request is asleep, so that cancel meets a heartbeat
  // in progress.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && !remote->inCall; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return remote->inCall.load();
  }());
  const auto start = Clock::now();
  monitor->cancel();
  // The call lasts 300 ms but had begun before the clock was read, so the bound leaves 100 ms of
  // slack.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(callback->snapshot(), (std::vector<std::string>{"success", "cancelled"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(remote->count(), 1u);
}

TEST_F(HeartbeatTest, MonitorsAddedBeforeTheStartCountFromTheStartAndStopCallsNothing) {
  auto monitor = add(150);
  // Longer than the 150 ms interval. If the due time still counted from the adding, the heartbeat
  // would be overdue at the start and the check below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto started = Clock::now();
  thread->startMonitoring();
  const auto calls = remote->waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].start - started, std::chrono::milliseconds(150));
  thread->stopMonitoring(true);
  // The thread has been joined, so the callback of its last heartbeat has returned and the number
  // of events can no longer grow.
  const size_t events = callback->waitFor(1).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(callback->snapshot().size(), events);
  // Stopping only took the monitor off the schedule without finishing it, so cancel still gives
  // its notice.
  monitor->cancel();
  EXPECT_EQ(callback->snapshot().back(), "cancelled");
}

// The second case leaves out both the remote object and the callback and expects the remote object
// to be named, which fixes the order of the checks.
TEST_F(HeartbeatTest, NullArgumentsAreRefusedInOrder) {
  const struct {
    bool object, remote, callback;
    const char* text;
  } cases[] = {
      {false, true, true, "HeartbeatMonitorThread::addMonitor: argument 'object' cannot be null"},
      {true, false, false, "HeartbeatMonitorThread::addMonitor: argument 'remoteObject' cannot be null"},
      {true, true, false, "HeartbeatMonitorThread::addMonitor: argument 'hmcb' cannot be null"},
  };
  for (const auto& c : cases) {
    try {
      thread->addMonitor(c.object ? object.get() : nullptr, c.remote ? remote.get() : nullptr,
                         c.callback ? callback.get() : nullptr, nullptr, 10);
      // Reached only if no exception was thrown; without it, a missing check would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const DORVI::InvalidUseException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
