#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CallTestSupport.h"
#include "DORVI/RemoteInvocationCompletionHandler.h"
#include "DORVI/RemoteInvocationContext.h"
#include "common/TextConversion.h"
#include "testing/LogCapture.h"

namespace {

using calltest::ProbeMethods;
using calltest::callProbe;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct ActivatedProbe {
  explicit ActivatedProbe(calltest::Pair& pair, const char* pool = nullptr) : pair(pair), skeleton(new calltest::ProbeSkeleton()) {
    auto* p = pool ? pair.server.dispatcher->getPool(pool) : pair.server.dispatcher->defaultPool();
    pair.server.registry->Register(skeleton.get(), p, "RemoteCall_test.cpp", __LINE__);
  }
  ~ActivatedProbe() { pair.server.registry->Unregister(skeleton.get()); }
  calltest::Pair& pair;
  Common::SmartPtr<calltest::ProbeSkeleton> skeleton;
};

TEST(RemoteCall, ResultIsReadOnTheCallingThreadAfterCompletion) {
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  calltest::IntHandler handler;
  callProbe(remote.get(), ProbeMethods::echo, 41, &handler);
  EXPECT_EQ(handler.value, 41);
}

// Only the one call in progress in the process reads its own answer: one that read (and spun) while
// another thread is about to send would keep that thread from the processor where there is only one.
TEST(RemoteCall, OnlyTheOneCallInProgressReadsItsOwnAnswer) {
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another);
    std::unique_ptr<DORVI::RemoteInvocationCompletionHandler::InProgress> other;
    if (another) other = std::make_unique<DORVI::RemoteInvocationCompletionHandler::InProgress>();
    const int before = pair.toServer->readers;
    calltest::IntHandler handler;
    callProbe(remote.get(), ProbeMethods::echo, 7, &handler);
    EXPECT_EQ(handler.value, 7);
    EXPECT_EQ(pair.toServer->readers - before, another ? 0 : 1);
  }
}

// A caller asleep on its connection's input is woken by an answer that another thread brings (here the
// peer's dispatch hands it over); it does not wait out its sleep. A caller that does not read its answer
// itself asks the connection to let its reader take the input.
TEST(RemoteCall, ACallerAsleepOnItsConnectionIsWokenByAnAnswerFromAnotherThread) {
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  pair.toServer->sleepReading = true;
  const int releases = pair.toServer->releases;
  calltest::IntHandler handler;
  const auto start = Clock::now();
  callProbe(remote.get(), ProbeMethods::echo, 9, &handler, 30000);
  EXPECT_EQ(handler.value, 9);
  EXPECT_LT(msSince(start), 5000);
  EXPECT_EQ(pair.toServer->releases, releases);
  {
    const DORVI::RemoteInvocationCompletionHandler::InProgress other;
    callProbe(remote.get(), ProbeMethods::echo, 10, &handler, 30000);
  }
  EXPECT_EQ(handler.value, 10);
  EXPECT_EQ(pair.toServer->releases, releases + 1);
}

// Time-out values: 0 is the configured InvocationTimeout, -1337 a priority call with it, -1 ends at once.
TEST(RemoteCall, TimeOutValuesBehaveAsConfigured) {
  calltest::Pair pair;
  pair.client.core->config().setInvocationTimeout(300);
  pair.toClient->dropIncoming(false);
  pair.toServer->dropIncoming(true);  // no answer ever reaches the caller
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  struct Case {
    int timeout;
    long atLeastMs;
    long belowMs;
    const char* pool;
  };
  for (const Case& c : {Case{0, 280, 3000, "DORVI.Disp.Default.0"}, Case{-1337, 280, 3000, "DORVI.Disp.Priority.0"},
                        Case{-1, 0, 1000, "DORVI.Disp.Default.0"}, Case{150, 140, 2000, "DORVI.Disp.Default.0"}}) {
    SCOPED_TRACE(c.timeout);
    const size_t before = probe.skeleton->served().size();
    calltest::IntHandler handler;
    const auto start = Clock::now();
    try {
      callProbe(remote.get(), ProbeMethods::echo, 1, &handler, c.timeout);
      ADD_FAILURE() << "no time-out";
    } catch (const DORVI::TimeOutException& e) {
      EXPECT_STREQ(e.what(), "invocation request timed out");
    }
    const long took = msSince(start);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.belowMs);
    // The call still ran on the server, in its pool (priority calls in "Priority").
    ASSERT_TRUE(probe.skeleton->waitServed(before + 1));
    EXPECT_EQ(probe.skeleton->served().back().thread, c.pool);
  }
}

TEST(RemoteCall, LateAnswerIsIgnored) {
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  pair.toServer->holdIncoming(true);
  calltest::IntHandler handler;
  EXPECT_THROW(callProbe(remote.get(), ProbeMethods::echo, 5, &handler, 100), DORVI::TimeOutException);
  // The answer arrives after the caller gave up: nothing changes, and the next call works normally.
  for (int i = 0; i < 400 && pair.toServer->heldCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(pair.toServer->heldCount(), 1u);
  pair.toServer->deliverHeld();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handler.value, -1);
  calltest::IntHandler next;
  callProbe(remote.get(), ProbeMethods::echo, 6, &next);
  EXPECT_EQ(next.value, 6);
}

// An answer and the caller's deadline at the same moment: exactly one of onResult and onTimeOut runs.
TEST(RemoteCall, ResultAgainstTimeOutCallsExactlyOneOfThem) {
  class CountingHandler : public calltest::IntHandler {
  public:
    void onResult(DORVI::IPacketExtractor& e) override {
      calltest::IntHandler::onResult(e);
      ++results;
    }
    void onTimeOut(const wchar_t*) override { ++timeOuts; }
    int results = 0;
    int timeOuts = 0;
  };
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  int sawResult = 0, sawTimeOut = 0;
  for (int round = 0; round < 60; ++round) {
    CountingHandler handler;
    // The server takes about as long as the caller waits.
    callProbe(remote.get(), ProbeMethods::wait, 3, &handler, 3 + round % 3);
    EXPECT_EQ(handler.results + handler.timeOuts, 1) << "round " << round;
    sawResult += handler.results;
    sawTimeOut += handler.timeOuts;
  }
  EXPECT_EQ(sawResult + sawTimeOut, 60);
}

TEST(RemoteCall, ClosingTheConnectionAbandonsWaitingCallsInIdOrder) {
  calltest::Pair pair;
  pair.client.core->config().setInvocationTimeout(20000);
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  pair.toClient->holdIncoming(true);  // the server never sees the calls
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&remote, i] {
      calltest::IntHandler handler;
      try {
        callProbe(remote.get(), ProbeMethods::echo, i, &handler);
        return std::string("result");
      } catch (const DORVI::RemoteNullPointerException&) {
        return std::string("null pointer");
      } catch (const DORVI::RemoteException& e) {
        return std::string("remote: ") + e.what();
      } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
      }
    }));
  }
  for (int i = 0; i < 400 && pair.toClient->heldCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(pair.toClient->heldCount(), 3u);
  const auto start = Clock::now();
  pair.toServer->close();
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(caller.get(), "remote: abandoned");
  }
  EXPECT_LT(msSince(start), 2000);
  // Closed: a new call fails before anything is sent.
  const int sent = pair.toServer->sentCount();
  calltest::IntHandler handler;
  try {
    callProbe(remote.get(), ProbeMethods::echo, 1, &handler);
    ADD_FAILURE() << "call on a closed connection";
  } catch (const DORVI::ConnectionLostException& e) {
    EXPECT_STREQ(e.what(), "Connection to remote object has been terminated");
  }
  EXPECT_EQ(pair.toServer->sentCount(), sent);
}

TEST(RemoteCall, PeerCloseAbandonsNobodyTheCallEndsWithItsTimeOut) {
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  pair.toClient->holdIncoming(true);
  auto caller = std::async(std::launch::async, [&remote] {
    calltest::IntHandler handler;
    callProbe(remote.get(), ProbeMethods::echo, 1, &handler, 300);
  });
  for (int i = 0; i < 400 && pair.toClient->heldCount() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pair.toServer->closedByPeer();
  ASSERT_EQ(caller.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(caller.get(), DORVI::TimeOutException);
}

// A caller that took the connection's factory just before the connection ended registers after the waiting
// callers were abandoned: nobody would ever answer or abandon it, so it ends at once instead of waiting
// out its time-out.
TEST(RemoteCall, CallRegisteredAfterTheCallersWereAbandonedEndsAtOnce) {
  calltest::Pair pair;
  pair.client.core->config().setInvocationTimeout(3000);
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  pair.toClient->holdIncoming(true);  // a request that got out would never be answered
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost);
    pair.toServer->getPacketFactory()->abandonPendingHandlers(lost);
    calltest::IntHandler handler;
    const auto start = Clock::now();
    try {
      callProbe(remote.get(), ProbeMethods::echo, 1, &handler);
      ADD_FAILURE() << "answered";
    } catch (const DORVI::ConnectionLostException& e) {
      EXPECT_STREQ(e.what(), "Connection to remote object has been terminated");
    } catch (const std::exception& e) {
      ADD_FAILURE() << typeid(e).name() << ": " << e.what();
    }
    EXPECT_LT(msSince(start), 1000);
  }
  EXPECT_EQ(pair.toClient->heldCount(), 0u);
}

// Error answers reach the caller by their code; an error with code 0 is never taken for a result.
TEST(RemoteCall, ErrorAnswersRaiseByTheirCode) {
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  struct Case {
    int value;
    std::string expected;
  };
  // A negative code other than -1 is a remote failure whatever its value, also the ones this side uses for
  // its own outcomes (-3 abandoned, -4 the end of a connection).
  for (const Case& c : {Case{200, "user 200 user failure \xc3\xa4"}, Case{42, "user 42 user failure \xc3\xa4"},
                        Case{-2, "remote broken"}, Case{-9, "remote unknown exception"},
                        Case{0, "remote user failure \xc3\xa4"}, Case{-1, "null user failure \xc3\xa4"},
                        Case{-4, "remote user failure \xc3\xa4"}, Case{-3, "remote user failure \xc3\xa4"},
                        Case{-10, "remote user failure \xc3\xa4"},
                        Case{INT_MIN, "remote user failure \xc3\xa4"}}) {
    SCOPED_TRACE(c.value);
    calltest::IntHandler handler;
    std::string outcome = "result";
    try {
      callProbe(remote.get(), ProbeMethods::fail, c.value, &handler);
    } catch (const DORVI::UserException& e) {
      outcome = "user " + std::to_string(e.getErrorCode()) + " " + Common::wideToUtf8(e.whatW());
    } catch (const DORVI::RemoteNullPointerException& e) {
      outcome = std::string("null ") + Common::wideToUtf8(e.whatW());
    } catch (const DORVI::RemoteException& e) {
      outcome = std::string("remote ") + Common::wideToUtf8(e.whatW());
    } catch (const DORVI::ConnectionLostException& e) {
      outcome = std::string("lost ") + e.what();
    }
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(handler.value, -1);
  }
}

TEST(RemoteCall, CallWithoutAnswerSwallowsASendFailureWithOneWarning) {
  calltest::Pair pair;
  auto remote = pair.remote(5);
  pair.toServer->failSends(true);
  kyrtest::LogCapture log;
  EXPECT_NO_THROW(callProbe(remote.get(), ProbeMethods::note, 1, nullptr));
  auto warnings = log.events("DORVI.Core.RemoteNotifyRequest", "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "execute: swallowing exception: send failed");
}

TEST(RemoteCall, OnResultRunsWithTheResultsContextAsCurrent) {
  class ContextHandler : public calltest::IntHandler {
  public:
    void onResult(DORVI::IPacketExtractor& e) override {
      calltest::IntHandler::onResult(e);
      auto* current = DORVI::IRemoteInvocationContext::current();
      connection = current ? current->getConnection() : nullptr;
      samePacket = current && &current->getRequestPacket()->getPacketExtractor() == &e;
    }
    DORVI::IConnection* connection = nullptr;
    bool samePacket = false;
  };
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  ContextHandler handler;
  callProbe(remote.get(), ProbeMethods::echo, 3, &handler);
  EXPECT_EQ(handler.connection, static_cast<DORVI::IConnection*>(pair.toServer.get()));
  EXPECT_TRUE(handler.samePacket);
  EXPECT_EQ(DORVI::IRemoteInvocationContext::current(), nullptr);
  // An object reference in the result becomes a remote object on the connection the result came in on.
  Common::SmartPtr<DORVI::IRemoteObject> same(pair.client.core->createRemoteObject(handler.connection, 7));
  EXPECT_TRUE(same->isSameObject(pair.remote(7).get()));
  EXPECT_FALSE(same->isSameObject(pair.remote(8).get()));
  EXPECT_FALSE(same->isSameObject(nullptr));
}

TEST(RemoteCall, ManyCallersShareOneConnection) {
  calltest::Pair pair(calltest::binaryProtocol(), 3);
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        calltest::IntHandler handler;
        callProbe(remote.get(), ProbeMethods::echo, t * 1000 + i, &handler);
        if (handler.value != t * 1000 + i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The caller's handler runs outside the completion slot's lock: closing the connection from inside it,
// which abandons the waiting slots under the factory's lock, finishes instead of waiting forever.
TEST(RemoteCall, HandlerMayCloseTheConnectionWhileItRuns) {
  class ClosingHandler : public calltest::IntHandler {
  public:
    explicit ClosingHandler(calltest::MemoryConnection* connection) : connection_(connection) {}
    void onTimeOut(const wchar_t*) override {
      auto closing = std::async(std::launch::async, [this] { connection_->close(); });
      closed = closing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    bool closed = false;

  private:
    calltest::MemoryConnection* connection_;
  };
  calltest::Pair pair;
  ActivatedProbe probe(pair);
  auto remote = pair.remote(probe.skeleton->objectId());
  pair.toClient->holdIncoming(true);
  ClosingHandler handler(pair.toServer.get());
  callProbe(remote.get(), ProbeMethods::echo, 1, &handler, 50);
  EXPECT_TRUE(handler.closed);
}

}  // namespace
