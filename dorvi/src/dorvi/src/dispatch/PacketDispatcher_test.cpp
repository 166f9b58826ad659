/*
 * Drives a server's dispatcher through real calls and hand-made frames and checks which thread did
 * the work, what came back and what was logged. The call tests build a calltest::Pair, register a
 * skeleton through Activated and send calls from the client side; the skeleton notes the thread
 * and value of what it served. Waits are polling loops with an upper bound, so a missing event
 * ends in a failed expectation and not in a hang. The pool rules and the thread scope tests also
 * use single parts without a connection.
 */
#include "DORVI/PacketDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "DORVI/DefaultDispatcherThreadScope.h"
#include "DORVI/DirectDispatch.h"
#include "DORVI/IInternalCompletionHandler.h"
#include "DORVI/RemoteInvocationContext.h"
#include "testing/LogCapture.h"

namespace {

using calltest::callProbe;
using calltest::ProbeMethods;

// Records the threads that entered and left, and may raise from onEnter.
class RecordingScope : public DORVI::IDispatcherThreadScope {
public:
  explicit RecordingScope(bool raiseOnEnter = false) : raise_(raiseOnEnter) {}
  // The event is added before the throw, so a raising scope still leaves its "enter" entry and
  // both runs of the scope test can expect the same events.
  void onEnter() override {
    add("enter " + Common::PlatformThread::GetName());
    if (raise_) throw std::runtime_error("no environment");
  }
  void onLeave() override { add("leave " + Common::PlatformThread::GetName()); }
  // Returns a copy made under the lock, so a caller can walk it while dispatcher threads still add
  // entries.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(e);
  }
  bool raise_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Keeps one fresh skeleton registered on the pair's server for the length of a scope. It holds the
// pair by reference and uses it in the destructor, so it has to be declared after the pair.
struct Activated {
  Activated(calltest::Pair& pair, DORVI::PacketDispatcherPool* pool)
      : pair(pair), skeleton(new calltest::ProbeSkeleton()) {
    // The name and the 1 come back in logged failures as "activated from
    // PacketDispatcher_test.cpp(1)", which the log test compares word for word.
    pair.server.registry->Register(skeleton.get(), pool, "PacketDispatcher_test.cpp", 1);
  }
  ~Activated() {
    // A test may have unregistered the skeleton itself; the check avoids doing it twice.
    if (skeleton->isActivated()) pair.server.registry->Unregister(skeleton.get());
  }
  calltest::Pair& pair;
  Common::SmartPtr<calltest::ProbeSkeleton> skeleton;
};

TEST(PacketDispatcher, CallsRunOnTheirSkeletonsPoolAndAnswersOnThePacketHandler) {
  // The 3 is the size of the server's "Default" pool, hence the thread names ending in 0 to 2
  // below.
  calltest::Pair pair(calltest::binaryProtocol(), 3);
  auto* own = pair.server.dispatcher->createPool("Own", 2);
  Activated inDefault(pair, pair.server.dispatcher->defaultPool());
  Activated inOwn(pair, own);
  auto toDefault = pair.remote(inDefault.skeleton->objectId());
  auto toOwn = pair.remote(inOwn.skeleton->objectId());

  std::set<std::string> defaultThreads;
  // Thirty calls give several threads the chance to serve. Which of them did is left open; the
  // check is only that no call ran outside the pool.
  for (int i = 0; i < 30; ++i) {
    calltest::IntHandler h;
    callProbe(toDefault.get(), ProbeMethods::wait, 1, &h);
  }
  for (const auto& s : inDefault.skeleton->served()) defaultThreads.insert(s.thread);
  for (const auto& t : defaultThreads)
    EXPECT_TRUE(t == "DORVI.Disp.Default.0" || t == "DORVI.Disp.Default.1" || t == "DORVI.Disp.Default.2") << t;

  calltest::IntHandler h;
  callProbe(toOwn.get(), ProbeMethods::echo, 1, &h);
  // A call with a handler has been served when it returns, so the last record is the one of this
  // call.
  const std::string ownThread = inOwn.skeleton->served().back().thread;
  EXPECT_TRUE(ownThread == "DORVI.Disp.Own.0" || ownThread == "DORVI.Disp.Own.1") << ownThread;
  // Priority calls run on "Priority", also for a skeleton with a pool of its own.
  callProbe(toOwn.get(), ProbeMethods::echo, 2, &h, DORVI::RemoteObject::kPriorityTimeout);
  EXPECT_EQ(inOwn.skeleton->served().back().thread, "DORVI.Disp.Priority.0");
  // One-way calls too.
  callProbe(toOwn.get(), ProbeMethods::note, 3, nullptr);
  // A one-way call returns without an answer, so its record must be waited for. The count is per
  // skeleton: two echo calls plus this note make 3, and the thirty calls above went to the other
  // skeleton.
  ASSERT_TRUE(inOwn.skeleton->waitServed(3));
  const std::string noteThread = inOwn.skeleton->served().back().thread;
  EXPECT_TRUE(noteThread == "DORVI.Disp.Own.0" || noteThread == "DORVI.Disp.Own.1") << noteThread;

  // The result is completed on the caller's packet-handler thread and read on the calling thread: the handler's
  // onResult runs on this thread.
  EXPECT_EQ(h.thread, Common::PlatformThread::GetName());
}

TEST(PacketDispatcher, ResultsAreCompletedOnThePacketHandlerThread) {
  // Notes the thread on which a call is completed, whether by result or by error. The mutex is
  // needed because the completing thread writes the name while the test thread polls it.
  class ThreadOfCompletion : public DORVI::IInternalCompletionHandler {
  public:
    void setResult(DORVI::RemoteInvocationContext*) override { record(); }
    void setError(const int&, const wchar_t*) override { record(); }
    // Leaves the name empty, so a call that was merely abandoned fails the comparison below.
    void abandon() override {}
    std::string thread() {
      std::lock_guard<std::mutex> guard(mutex_);
      return thread_;
    }

  private:
    void record() {
      std::lock_guard<std::mutex> guard(mutex_);
      thread_ = Common::PlatformThread::GetName();
    }
    std::mutex mutex_;
    std::string thread_;
  };
  calltest::Pair pair;
  Activated probe(pair, pair.server.dispatcher->defaultPool());
  // One method that answers with a result and one that answers with an error, so that both kinds
  // of answer are covered.
  for (const DORVI::MethodInfo* method : {&ProbeMethods::echo, &ProbeMethods::fail}) {
    Common::SmartPtr<ThreadOfCompletion> slot(new ThreadOfCompletion());
    auto factory = pair.toServer->getPacketFactory();
    // The request is built by hand to make the slot itself the completion handler. callProbe would
    // show the thread that reads the result, not the one that completes it.
    DORVI::IPacket* p = factory->createRequestPacket(probe.skeleton->objectId(), *method, slot.get(), false);
    p->getPacketInserter().beginRecord(calltest::ProbeSkeleton::arguments());
    p->getPacketInserter().insertInt(0, 5);
    p->getPacketInserter().endRecord();
    pair.toServer->sendPacket(p);
    // Waits at most about five seconds (1000 times 5 ms). After that the name is still empty and
    // the expectation fails.
    for (int i = 0; i < 1000 && slot->thread().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(slot->thread(), "DORVI.PacketHandler");
  }
}

// Unknown objects and methods: -1 with the texts; a method id the skeleton does not serve is "method does
// not exist", never an empty success.
TEST(PacketDispatcher, UnknownObjectsAndMethodsAreAnsweredWithNullPointer) {
  calltest::Pair pair;
  Activated probe(pair, pair.server.dispatcher->defaultPool());
  // Kept in a variable because the id is used again after the object has been unregistered.
  const int id = probe.skeleton->objectId();
  struct Case {
    int objectId;
    DORVI::MethodInfo method;
    const char* text;
  };
  // Only one skeleton is registered, so id + 100 names nobody. The other three reach the existing
  // object with a method it does not answer; "note" is sent one-way elsewhere but here with a
  // handler, which asks for an answer.
  for (const Case& c : {Case{id + 100, {2, "echo"}, "object no longer exists"},
                        Case{id, {9, "missing"}, "method does not exist"},
                        Case{id, {4, "note"}, "method does not exist"},
                        Case{id, {0, "heartbeat"}, "method does not exist"}}) {
    SCOPED_TRACE(c.text);
    calltest::IntHandler h;
    try {
      callProbe(pair.remote(c.objectId).get(), c.method, 1, &h);
      // Without this line a call that returned normally would let the case pass unnoticed.
      ADD_FAILURE() << "answered as a success";
    } catch (const DORVI::RemoteNullPointerException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // A deactivated object is answered from "Priority".
  pair.server.registry->Unregister(probe.skeleton.get());
  calltest::IntHandler h;
  EXPECT_THROW(callProbe(pair.remote(id).get(), ProbeMethods::echo, 1, &h), DORVI::RemoteNullPointerException);
}

TEST(PacketDispatcher, FailuresOfServedMethodsAreLoggedOnlyWhenTheyAreNoUserException) {
  calltest::Pair pair;
  Activated probe(pair, pair.server.dispatcher->defaultPool());
  auto remote = pair.remote(probe.skeleton->objectId());
  // Rebuilds the skeleton's description as the log shows it: name, object id and the place given
  // at registration.
  const std::string desc = "'Probe'(" + std::to_string(probe.skeleton->objectId()) +
                           "), activated from PacketDispatcher_test.cpp(1)";
  // The value picks the way in which the method fails, and errors is the full list of ERROR
  // messages expected for it.
  struct Case {
    int value;
    bool oneWay;
    std::vector<std::string> errors;
  };
  // 42 raises a user exception, -2 an exception with the text "broken" and -9 something that is
  // only logged as unknown. The user exception is logged only for the one-way call, where no
  // answer can carry it to the caller.
  const std::vector<Case> cases = {
      {42, false, {}},
      {-2, false, {"dispatchInvoke: while dispatching to " + desc + ", methodId=3:broken"}},
      {-9, false, {"dispatchInvoke: unknown exception caught while dispatching to " + desc + ", methodId=3"}},
      {42, true, {"dispatchNotify: while dispatching to " + desc + ", methodId=3:42: user failure \xc3\xa4"}},
      {-2, true, {"dispatchNotify: while dispatching to " + desc + ", methodId=3:broken"}},
      {-9, true, {"dispatchNotify: unknown exception caught while dispatching to " + desc + ", methodId=3"}},
  };
  // Runs on across the cases because they share one skeleton, whose records add up.
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + (c.oneWay ? " one-way" : ""));
    // A new capture for each case keeps earlier messages out of the count.
    kyrtest::LogCapture log;
    calltest::IntHandler h;
    // A failed two-way call arrives here as an exception. Its type does not matter, since this
    // test looks only at the log.
    try {
      callProbe(remote.get(), ProbeMethods::fail, c.value, c.oneWay ? nullptr : &h);
    } catch (const DORVI::Exception&) {
    }
    ASSERT_TRUE(probe.skeleton->waitServed(++served));
    // A one-way call's failure is logged after it was served; wait for it (bounded).
    for (int i = 0; i < 1000 && log.count("DORVI.Core.DirectDispatch", "ERROR") < c.errors.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With no message expected the wait above ends at once, as 0 < 0 is false. Comparing whole
    // lists also catches a surplus message that has been logged by now.
    std::vector<std::string> errors;
    for (const auto& e : log.events("DORVI.Core.DirectDispatch", "ERROR")) errors.push_back(e.message);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(PacketDispatcher, PoolsAreCreatedAndRemovedUnderTheirRules) {
  calltest::Side side(3);
  auto& d = *side.dispatcher;
  // The thread count of the side goes to "Default" alone; "Priority" has a single thread.
  EXPECT_EQ(d.defaultPool()->threadCount(), 3u);
  EXPECT_EQ(d.priorityPool()->threadCount(), 1u);
  // Expects an InvalidUseException with exactly this text. An exception of another type leaves the
  // lambda and fails the test.
  auto expectRefused = [](const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "accepted: " << text;
    } catch (const DORVI::InvalidUseException& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  DORVI::PacketDispatcherPool* workers = d.createPool("Workers", 2);
  EXPECT_EQ(d.getPool("Workers"), workers);
  expectRefused([&] { d.createPool("Workers", 1); }, "PacketDispatcher::createPool: pool with name 'Workers' already exists");
  // The refused second creation must not have replaced or removed the first pool.
  EXPECT_EQ(d.getPool("Workers"), workers);
  expectRefused([&] { d.createPool("Idle", 0); }, "PacketDispatcher::createPool: pool 'Idle' needs at least one thread");
  // Shows that the refused creation left no entry behind under that name.
  expectRefused([&] { d.getPool("Idle"); }, "PacketDispatcher::getPool: pool with name 'Idle' not found");
  for (const char* stock : {"Default", "Priority"})
    expectRefused([&] { d.removePool(stock); },
                  std::string("PacketDispatcher::createPool: not allowed to remove stock pool '") + stock + "'");
  // Removing an unknown name is accepted silently, while looking one up raises.
  EXPECT_NO_THROW(d.removePool("Nobody"));

  // A pool that still runs an activated object stays.
  Common::SmartPtr<calltest::ProbeSkeleton> skeleton(new calltest::ProbeSkeleton());
  side.registry->Register(skeleton.get(), workers, nullptr, 0);
  expectRefused([&] { d.removePool("Workers"); },
                "PacketDispatcher::removePool: pool 'Workers' still runs activated objects");
  side.registry->Unregister(skeleton.get());
  d.removePool("Workers");
  expectRefused([&] { d.getPool("Workers"); }, "PacketDispatcher::getPool: pool with name 'Workers' not found");

  Common::SmartPtr<calltest::FakeCore> core(new calltest::FakeCore());
  try {
    // The exception comes from the constructor, so there is never a dispatcher to release. The
    // text names createPool because "Default" falls under the same rule as other pools.
    Common::SmartPtr<DORVI::PacketDispatcher> none(new DORVI::PacketDispatcher(0, nullptr, core.get(), nullptr, nullptr));
    ADD_FAILURE() << "a Default pool without threads";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "PacketDispatcher::createPool: pool 'Default' needs at least one thread");
  }
}

TEST(PacketDispatcher, EveryDispatcherThreadRunsTheScopeAroundItsWork) {
  // Both runs expect the same events and the same answer; only the log differs.
  for (bool raising : {false, true}) {
    SCOPED_TRACE(raising);
    // Declared outside the inner block, so the events can still be read after the dispatcher is
    // gone.
    Common::SmartPtr<RecordingScope> app(new RecordingScope(raising));
    Common::SmartPtr<DORVI::IDispatcherThreadScope> scope(new DORVI::DefaultDispatcherThreadScope(-1, app.get()));
    kyrtest::LogCapture log;
    {
      calltest::Pair pair(calltest::binaryProtocol(), 1);
      // Two "Default" threads and one "Priority" thread make three, hence three enter and three
      // leave events further down.
      Common::SmartPtr<DORVI::PacketDispatcher> served(
          new DORVI::PacketDispatcher(2, scope.get(), pair.server.core.get(), pair.server.registry.get(), nullptr));
      // The server side of the pair gets this dispatcher.
      pair.toClient->connect(pair.toServer.get(), served.get());
      served->startProcessing();
      Activated probe(pair, served->defaultPool());
      calltest::IntHandler h;
      callProbe(pair.remote(probe.skeleton->objectId()).get(), ProbeMethods::echo, 8, &h);
      EXPECT_EQ(h.value, 8);  // served even when onEnter raised
      // Puts the pair's own dispatcher back before this one stops. It is declared after the pair
      // and so destroyed first, and the connection must not go on using it.
      pair.toClient->connect(pair.toServer.get(), pair.server.dispatcher.get());
      served->stopProcessing();
    }
    const auto events = app->events();
    // The order between threads is not fixed, so the events are compared without order; a multiset
    // still notices a scope that was entered twice.
    std::multiset<std::string> got(events.begin(), events.end());
    EXPECT_EQ(got, (std::multiset<std::string>{"enter DORVI.Disp.Default.0", "enter DORVI.Disp.Default.1",
                                               "enter DORVI.Disp.Priority.0", "leave DORVI.Disp.Default.0",
                                               "leave DORVI.Disp.Default.1", "leave DORVI.Disp.Priority.0"}));
    // One error for each of the three threads. The leave events above show that onLeave is called
    // even after onEnter raised.
    EXPECT_EQ(log.count("DORVI.DefaultDispatcherThreadScope", "ERROR"), raising ? 3u : 0u);
    if (raising) {
      EXPECT_TRUE(log.contains("onEnter failed: no environment"));
    }
  }
}

// Damaged envelopes, unknown types and calls for object 0 are dropped; the packet handler goes on.
TEST(PacketDispatcher, BadPacketsAreDiscardedAndThePacketHandlerGoesOn) {
  calltest::Pair pair;
  Activated probe(pair, pair.server.dispatcher->defaultPool());
  kyrtest::LogCapture log;
  auto frame = [](std::vector<unsigned char> body) {
    // A binary frame around the body: length, version 0.1, CRC-16/ARC of the first six bytes.
    const uint32_t total = static_cast<uint32_t>(body.size() + 8);
    // The length counts the 8 header bytes and goes low byte first: a body of 3 bytes gives 11,
    // written as 0B 00 00 00.
    std::vector<unsigned char> f = {static_cast<unsigned char>(total), static_cast<unsigned char>(total >> 8),
                                    static_cast<unsigned char>(total >> 16), static_cast<unsigned char>(total >> 24), 0,
                                    1};
    // A start value of 0 and shifting towards the low bit with 0xA001, the reflected form of
    // 0x8005, are what define this CRC.
    uint16_t crc = 0;
    for (unsigned char b : f) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    f.push_back(static_cast<unsigned char>(crc));
    f.push_back(static_cast<unsigned char>(crc >> 8));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  pair.toClient->receive(frame({0x49, 1, 0}));           // call cut short inside its envelope
  // 0x77 is 119, the number expected in the log text below.
  pair.toClient->receive(frame({0x77, 1, 2, 3}));        // unknown type
  // This one is released without a log entry, so its only trace is that the skeleton's count stays
  // at 1.
  pair.toClient->receive(frame({0x4E, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));  // one-way call for object 0
  calltest::IntHandler h;
  // A good call after the three bad packets; its answer proves that the handler thread is still
  // working.
  callProbe(pair.remote(probe.skeleton->objectId()).get(), ProbeMethods::echo, 12, &h);
  EXPECT_EQ(h.value, 12);
  EXPECT_EQ(probe.skeleton->served().size(), 1u);
  // Only the unknown type is logged as ERROR; the unreadable envelope is logged at DEBUG.
  EXPECT_EQ(log.count("DORVI.Core.PacketHandler", "ERROR"), 1u);
  EXPECT_TRUE(log.contains("discarding packet of unknown type '119'"));
  EXPECT_TRUE(log.contains("discarding packet with unreadable envelope"));
}

TEST(PacketDispatcher, AfterStopNothingIsExecutedAndQueuedPacketsAreReleased) {
  calltest::Pair pair;
  Activated probe(pair, pair.server.dispatcher->defaultPool());
  std::atomic<bool> release{false};
  // Holds the running call until release is set, or for about two seconds at most, so that the
  // later calls stay queued.
  probe.skeleton->onInvoke = [&] {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto remote = pair.remote(probe.skeleton->objectId());
  for (int i = 0; i < 3; ++i) {
    calltest::IntHandler h;
    // The caller gives up after its short time-out, but the call itself stays with the server,
    // which is what fills the queue.
    EXPECT_THROW(callProbe(remote.get(), ProbeMethods::echo, i, &h, 20), DORVI::TimeOutException);
  }
  ASSERT_TRUE(probe.skeleton->waitServed(1));
  kyrtest::LogCapture log;
  // Stops on a thread of its own, because this thread has to set release while the stop is under
  // way.
  std::thread stopper([&] { pair.server.dispatcher->stopProcessing(); });
  // The running call ends only once the server's input and its "Default" queue are terminated.
  auto terminated = [&] {
    size_t n = 0;
    for (const auto& e : log.events("DORVI.Core.PacketQueue"))
      if (e.message == "terminate") ++n;
    return n;
  };
  for (int i = 0; i < 1000 && terminated() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(terminated(), 2u);
  // Released only after both queues are terminated. Earlier, the worker could finish the first
  // call and take the next queued one, and the count below would exceed 1.
  release = true;
  stopper.join();
  EXPECT_EQ(probe.skeleton->served().size(), 1u);
}

TEST(DefaultDispatcherThreadScope, NoModelAndNoApplicationScopeDoesNothing) {
  kyrtest::LogCapture log;
  // With -1 and no application scope both calls must pass without a log entry.
  Common::SmartPtr<DORVI::IDispatcherThreadScope> scope(new DORVI::DefaultDispatcherThreadScope(-1, nullptr));
  scope->onEnter();
  scope->onLeave();
  EXPECT_EQ(log.count("DORVI.DefaultDispatcherThreadScope"), 0u);
  Common::SmartPtr<RecordingScope> app(new RecordingScope());
  Common::SmartPtr<DORVI::IDispatcherThreadScope> modelled(new DORVI::DefaultDispatcherThreadScope(2, app.get()));
  modelled->onEnter();
  modelled->onLeave();
  std::vector<std::string> messages;
  for (const auto& e : log.events("DORVI.DefaultDispatcherThreadScope")) messages.push_back(e.message);
  // The 2 given to the constructor shows up in the text, and the list fixes the order of the two
  // calls.
  EXPECT_EQ(messages, (std::vector<std::string>{"calling CoInitialize with value '2'", "calling CoUninitialize"}));
  // The application's scope gets its enter and leave also when a model is set.
  EXPECT_EQ(app->events().size(), 2u);
}

}  // namespace
