/*
 * Checks the idle time from its source to a query made from another core: filter matching, restart
 * on activity, the stored record, the local map and the served object. The timing cases sleep for
 * a known time and allow a few milliseconds of slack.
 */
#include "DORVI/Statistics.h"

#include <gtest/gtest.h>

#include <thread>

#include "CallTestSupport.h"
#include "DORVI/StatisticsPrioStub.h"
#include "DORVI/StatisticsService.h"

namespace {

using calltest::callProbe;
using calltest::ProbeMethods;

// Asks by exact name, so the idle time is the only pair; without it at(0) throws and the test
// fails.
int64_t idleMs(DORVI::Statistics& s) {
  internals::StatisticsSnapshot snapshot;
  s.getSnapshot("idleTime", snapshot);
  return DORVI::any_cast<int64_t>(snapshot.data.at(0).value);
}

TEST(Statistics, SnapshotHoldsIdleTimeOnlyForTheEmptyFilterOrItsExactName) {
  Common::SmartPtr<DORVI::Statistics> statistics(new DORVI::Statistics());
  struct Case {
    const char* filter;
    bool idle;
  };
  // The near misses are a prefix, another case and a trailing blank: the name must match whole and
  // exactly.
  for (const Case& c : {Case{"", true}, Case{"idleTime", true}, Case{"idle", false}, Case{"IdleTime", false},
                        Case{"idleTime ", false}, Case{"other", false}}) {
    SCOPED_TRACE(c.filter);
    internals::StatisticsSnapshot snapshot;
    // Stale entries put in beforehand: the sizes 1 and 0 below come out only if getSnapshot clears
    // them.
    snapshot.data.resize(3);
    // The snapshot's own time must fall between this reading and the one taken after the call.
    const int64_t before = DORVI::Statistics::now();
    statistics->getSnapshot(c.filter, snapshot);
    EXPECT_GE(snapshot.dateTime, before);
    EXPECT_LE(snapshot.dateTime, DORVI::Statistics::now());
    ASSERT_EQ(snapshot.data.size(), c.idle ? 1u : 0u);
    if (c.idle) {
      EXPECT_EQ(snapshot.data[0].key, L"idleTime");
      // The type is pinned because readers cast the value to int64_t.
      EXPECT_EQ(snapshot.data[0].value.type(), DORVI::AnyW(int64_t(0)).type());
    }
  }
}

// A core that has handled nothing yet has been idle since it was made, not since 1970.
TEST(Statistics, IdleTimeStartsWhenTheStatisticsAreMadeAndGrows) {
  Common::SmartPtr<DORVI::Statistics> statistics(new DORVI::Statistics());
  const int64_t first = idleMs(*statistics);
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // 25 for a sleep of 30 leaves room for cutting to whole milliseconds and for the sleep and the
  // idle time using different clocks.
  EXPECT_GE(idleMs(*statistics), first + 25);
  const int64_t before = idleMs(*statistics);
  statistics->noteActivity();
  // The value before is at least about 25 ms, so a restart from near 0 shows clearly.
  EXPECT_LT(idleMs(*statistics), before);
}

// Ordinary calls and answers count as activity; priority calls do not.
TEST(Statistics, PriorityCallsLeaveTheIdleTimeRunning) {
  calltest::Pair pair;
  Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
  pair.server.registry->Register(probe.get(), pair.server.dispatcher->defaultPool(), nullptr, 0);
  auto remote = pair.remote(probe->objectId());
  calltest::IntHandler h;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  callProbe(remote.get(), ProbeMethods::echo, 1, &h, DORVI::RemoteObject::kPriorityTimeout);
  const int64_t idleServer = idleMs(*pair.server.statistics);
  // Had the priority call counted, the idle time would have restarted after the sleep and be near
  // 0 instead of about 150.
  EXPECT_GE(idleServer, 145);
  EXPECT_LT(idleMs(*pair.client.statistics), idleServer);  // the answer counted on the calling side
  // The same call without the priority timeout is an ordinary one and restarts the server's idle
  // time.
  callProbe(remote.get(), ProbeMethods::echo, 1, &h);
  EXPECT_LT(idleMs(*pair.server.statistics), idleServer);
  // A call for an object that does not exist counts too (it is addressed to an id other than 0).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Read before the failing call, when about 150 ms have passed, so that the drop afterwards can
  // be seen.
  const int64_t idleAgain = idleMs(*pair.server.statistics);
  EXPECT_THROW(callProbe(pair.remote(999).get(), ProbeMethods::echo, 1, &h), DORVI::RemoteNullPointerException);
  EXPECT_LT(idleMs(*pair.server.statistics), idleAgain);
  pair.server.registry->Unregister(probe.get());
}

TEST(Statistics, SnapshotTravelsAsARecord) {
  internals::StatisticsSnapshot snapshot;
  // Too large for 32 bits, so a narrowed time would not come back equal.
  snapshot.dateTime = 134000000000000000LL;
  // The second pair gets a key but no value: an empty value has to arrive empty.
  snapshot.data.resize(2);
  snapshot.data[0].key = L"idleTime";
  snapshot.data[0].value = DORVI::AnyW(int64_t(1234));
  snapshot.data[1].key = L"\u00e4";
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(calltest::binaryProtocol());
  std::vector<unsigned char> bytes;
  protocol->storeRecord(&snapshot, bytes);
  internals::StatisticsSnapshot back;
  // Loading must replace what the record held, so five entries become two.
  back.data.resize(5);
  protocol->loadRecord(&back, bytes);
  EXPECT_EQ(back.dateTime, snapshot.dateTime);
  ASSERT_EQ(back.data.size(), 2u);
  EXPECT_EQ(back.data[0].key, L"idleTime");
  EXPECT_EQ(DORVI::any_cast<int64_t>(back.data[0].value), 1234);
  EXPECT_EQ(back.data[1].key, L"\u00e4");
  EXPECT_TRUE(back.data[1].value.empty());
  internals::StatisticsSnapshot empty;
  bytes.clear();
  protocol->storeRecord(&empty, bytes);
  // The target still holds two pairs and a time from the first load; an empty record must reset
  // both.
  protocol->loadRecord(&back, bytes);
  EXPECT_EQ(back.dateTime, 0);
  EXPECT_TRUE(back.data.empty());
}

TEST(LocalStatistics, ValuesByNarrowKey) {
  Common::SmartPtr<DORVI::Statistics> statistics(new DORVI::Statistics());
  Common::SmartPtr<DORVI::IStatistics> local(new DORVI::LocalStatistics(statistics.get()));
  // A null filter is read as the empty one, so all three select the idle time.
  for (const char* filter : {static_cast<const char*>(nullptr), "", "idleTime"}) {
    auto values = local->getStatistics(filter);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_GE(DORVI::any_cast<int64_t>(values.at("idleTime")), 0);
  }
  EXPECT_TRUE(local->getStatistics("nothing").empty());
}

// The served statistics read from another core: priority queries leave the idle time growing, an ordinary
// call brings it back near 0.
TEST(StatisticsService, RemoteQueriesDoNotCountAsActivity) {
  calltest::Pair pair;
  Common::SmartPtr<DORVI::StatisticsProvider> provider(new DORVI::StatisticsProvider(pair.server.statistics.get()));
  pair.server.registry->Register(provider.get(), pair.server.dispatcher->priorityPool(), nullptr, 0);
  Common::SmartPtr<internals::IStatisticsService> stub(new DORVI::StatisticsPrioStub(pair.remote(provider->objectId()).get()));
  EXPECT_EQ(stub->getVersion(), L"ba473abf4da98f3ee1e574a084a21649aede0357");
  // Gives -1 for an empty snapshot, which no real idle time in this test equals.
  auto idle = [&](const wchar_t* filter) {
    internals::StatisticsSnapshot snapshot = stub->getSnapshot(filter);
    EXPECT_GT(snapshot.dateTime, 0);
    return snapshot.data.empty() ? int64_t(-1) : DORVI::any_cast<int64_t>(snapshot.data.at(0).value);
  };
  int64_t last = idle(L"idleTime");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const int64_t now = idle(L"");
    // Several rounds are needed: if queries counted as activity, the first round could still pass
    // with about 40 against 0, but the second would again read about 40 where at least 75 is due.
    EXPECT_GE(now, last + 35);
    last = now;
  }
  EXPECT_EQ(idle(L"IdleTime"), -1);
  EXPECT_EQ(idle(L"other"), -1);
  stub->heartbeat();  // an ordinary call
  // After three rounds the last value is at least 105 ms, well above what follows an ordinary
  // call.
  EXPECT_LT(idle(L"idleTime"), last);
  EXPECT_EQ(provider->methodIdByName("getSnapshot"), 2);
  EXPECT_STREQ(provider->getInterfaceName(), "StatisticsService");
  pair.server.registry->Unregister(provider.get());
}

}  // namespace
