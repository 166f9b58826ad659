// The storage information cache in front of the stand-in KYR server's storage service, reached through the
// test program's own client instance; the server's journal shows which lookups went out.

#include "cases/DMResourceCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DORVI/Exception.h"
#include "ClientTestSupport.h"
#include "KYRCommon/TextConversion.h"
#include "StandInProcess.h"
#include "instance/DLLInstanceData.h"
#include "testing/LogCapture.h"

namespace {

using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;
using Names = std::vector<std::wstring>;

constexpr int64_t kSecond = DMResourceCache::kTicksPerSecond;

// Gives each test its own server process, client instance and cache, so call counts and cache size
// start afresh. Time stands still until a test moves now, which lets a window pass without
// waiting.
class CacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = std::make_unique<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM,
                                                         std::string(KYR_STANDIN_TESTDATA) + "/seed.json");
    core = clienttest::shortTimeoutCore();
    // The process-wide instance: the cache's default source of the storage service.
    const auto instance = DLLInstanceData::getOrCreateInstance();
    clienttest::connectAsAlice(*instance, core.get(), server->uri());
    ticket = instance->getTicket(false);
    // The null source selects the default, which finds the service through the instance connected
    // above. The lambda reads now at each call, so a step of it takes effect at once.
    cache = Common::SmartPtr<DMResourceCache>(new DMResourceCache(nullptr, [this] { return now.load(); }));
  }
  // Takes things down in the reverse order of SetUp. The server object goes only with the fixture
  // itself and so outlasts the client's shutdown.
  void TearDown() override {
    cache.reset();
    DLLInstanceData::releaseInstance();
    core->shutdown(true);
  }
  // Counts by method name alone since the server started, so tests compare running totals and not
  // the calls of one step.
  size_t remote(const std::string& method) {
    size_t n = 0;
    for (const auto& e : server->journal())
      if (e.value("method", "") == method) ++n;
    return n;
  }
  // The empty path is the root, held under the key "".
  std::vector<velmokyr::storage::KYRBucketInfo> projects() { return cache->GetBucketInfo(ticket, {}, {L"projects"}); }
  std::vector<velmokyr::storage::KYRObjectInfo> readme() {
    return cache->GetObjectInfo(ticket, {L"shared"}, {L"readme.txt"});
  }

  std::unique_ptr<velmohost::StandInProcess> server;
  Common::SmartPtr<DORVI::ICore> core;
  DLLInstanceData::Ticket ticket;
  // The starting value is arbitrary; only steps from it matter.
  std::atomic<int64_t> now{1000 * kSecond};
  Common::SmartPtr<DMResourceCache> cache;
};

TEST_F(CacheTest, SecondLookupWithinTheWindowMakesNoRemoteCall) {
  const auto first = projects();
  ASSERT_EQ(1u, first.size());
  now += 10 * kSecond + kSecond * 9 / 10;  // 10.9 s: still ten whole seconds
  const auto second = projects();
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(first[0].id, second[0].id);
  EXPECT_EQ(first[0].createDate, second[0].createDate);
  EXPECT_EQ(1u, remote("GetBucketInfo"));

  // Fetched at 10.9 s on the test clock, which does not move again, so the repeated reads below
  // find entries of age 0.
  const auto object = readme();
  ASSERT_EQ(1u, object.size());
  ASSERT_EQ(1u, readme().size());
  EXPECT_EQ(1u, remote("GetObjectInfo"));
  const auto version = cache->GetVersionInfo(ticket, {object[0].lastVersionID});
  ASSERT_EQ(1u, version.size());
  EXPECT_EQ(5, cache->GetVersionInfo(ticket, {object[0].lastVersionID})[0].size);
  EXPECT_EQ(1u, remote("GetVersionInfo"));
  // Nothing asked, nothing sent.
  EXPECT_TRUE(cache->GetVersionInfo(ticket, {}).empty());
  // Answered from memory because the earlier lookup left the root path in the map. For a path not
  // held, an empty label list would go to the server.
  EXPECT_TRUE(cache->GetBucketInfo(ticket, {}, {}).empty());
  EXPECT_EQ(1u, remote("GetVersionInfo"));
  EXPECT_EQ(1u, remote("GetBucketInfo"));
}

// In seconds from the start: the bucket is stored at 0 and the object at 6. At 11 the bucket is 11
// s old and is swept, while the object is 5 s old and stays.
TEST_F(CacheTest, EachItemAgesOnItsOwnAndOldOnesGoAfterElevenSeconds) {
  projects();
  now += 6 * kSecond;
  readme();  // a later store does not make the bucket young again
  now += 5 * kSecond;
  // Compared texts include the count and the maximum age, so rewording the log line in sweepLocked
  // breaks this test.
  kyrtest::LogCapture log;
  projects();
  EXPECT_EQ(2u, remote("GetBucketInfo"));
  EXPECT_TRUE(log.contains("invalidateCache: dropped 1 items older than the maximum of 10 seconds"));
  readme();
  EXPECT_EQ(1u, remote("GetObjectInfo"));
  // The bucket fetched again at 11 and the object from 6.
  EXPECT_EQ(2u, cache->size());
  // Past the window everything is swept, whether asked for again or not.
  now += 11 * kSecond;
  projects();
  EXPECT_EQ(3u, remote("GetBucketInfo"));
  // At 22 the bucket is 11 s old and the object 16 s, so both go; the 1 item left is the bucket
  // just fetched again.
  EXPECT_TRUE(log.contains("invalidateCache: dropped 2 items older than the maximum of 10 seconds"));
  EXPECT_EQ(1u, cache->size());
}

TEST_F(CacheTest, EveryChangeAndExistenceTestClearsIt) {
  // Order counts: UpdateBucket and DeleteBucket work on the bucket "new" that the first entry
  // creates. Each method appears once, as the check for exactly one remote call requires.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"CreateBucket", [&] { cache->CreateBucket(ticket, {L"projects"}, L"new", {}); }},
      {"UpdateBucket", [&] { cache->UpdateBucket(ticket, {L"projects", L"new"}, {}); }},
      {"DeleteBucket", [&] { cache->DeleteBucket(ticket, {L"projects", L"new"}); }},
      {"ExistsBucket", [&] { cache->ExistsBucket(ticket, {L"projects"}); }},
      {"ExistsObject", [&] { cache->ExistsObject(ticket, {L"shared", L"readme.txt"}); }},
      {"RenameBucket", [&] { cache->RenameBucket(ticket, {L"projects"}, L"demo", L"demo2"); }},
      {"DeleteObjectAllVersions", [&] { cache->DeleteObjectAllVersions(ticket, {L"shared"}, L"locked.txt"); }},
  };
  // Expected total of GetBucketInfo calls. Each round adds two, one to fill the cache and one
  // after the change has emptied it, so the seven rounds end at 14.
  size_t asked = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    projects();
    ++asked;
    ASSERT_GE(cache->size(), 1u);
    change.second();
    EXPECT_EQ(0u, cache->size());
    EXPECT_EQ(1u, remote(change.first));
    projects();
    ++asked;
    EXPECT_EQ(asked, remote("GetBucketInfo"));
    // Without this the next round's first lookup would be answered from memory and the expected
    // total would be one too high.
    cache->clearCache();
  }
}

TEST_F(CacheTest, FailedChangeKeepsTheCacheAndTheServersErrorReachesTheCaller) {
  projects();
  // The fault applies to one call only. The exception leaves DeleteBucket before clearCache is
  // reached, so the bucket read earlier stays held.
  server->control({{"fault", {{"service", "KYRStorageService"}, {"method", "DeleteBucket"},
                              {"kind", "error"}, {"code", 403}, {"times", 1}}}});
  try {
    cache->DeleteBucket(ticket, {L"projects", L"demo"});
    FAIL() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(403, e.getErrorCode());
  }
  EXPECT_EQ(1u, cache->size());
  projects();
  EXPECT_EQ(1u, remote("GetBucketInfo"));
}

TEST_F(CacheTest, AnswerShorterThanTheRequestRaises416AndKeepsNothing) {
  const auto expect416 = [](const std::function<void()>& call, const std::string& text) {
    try {
      call();
      FAIL() << "no exception";
    } catch (const DORVI::UserException& e) {
      EXPECT_EQ(416, e.getErrorCode());
      EXPECT_EQ(text, e.what());
    }
  };
  // One of the two labels is unknown to the server, so the answer is shorter than the request. The
  // last check of the test shows that "projects" was not kept either.
  expect416([&] { cache->GetBucketInfo(ticket, {}, {L"projects", L"missing"}); },
            "mismatch between size of list of labels and the list of retrieved BucketInfos");
  expect416([&] { cache->GetObjectInfo(ticket, {L"shared"}, {L"nothing.data"}); },
            "mismatch between size of list of labels and the list of retrieved ObjectInfos");
  expect416([&] { cache->GetVersionInfo(ticket, {L"no-such-version"}); },
            "mismatch between size of list of ids and the list of retrieved ObjectVersionInfos");
  EXPECT_EQ(0u, cache->size());
}

// The first lookup holds only "projects", so asking for both labels costs a second call that
// requests both. Asking in reverse order then costs nothing, since each label is found by its own
// key.
TEST_F(CacheTest, PartlyKnownRequestCostsOneCallAndKeysAreCaseSensitive) {
  projects();
  const auto both = cache->GetBucketInfo(ticket, {}, {L"projects", L"shared"});
  ASSERT_EQ(2u, both.size());
  EXPECT_EQ(L"shared", both[1].label);
  EXPECT_EQ(2u, remote("GetBucketInfo"));
  cache->GetBucketInfo(ticket, {}, {L"shared", L"projects"});
  EXPECT_EQ(2u, remote("GetBucketInfo"));
  // Another letter case is another bucket.
  EXPECT_THROW(cache->GetBucketInfo(ticket, {}, {L"Projects"}), DORVI::UserException);
  // The lookup did go out as the third call; it is the length check on the answer that throws.
  EXPECT_EQ(3u, remote("GetBucketInfo"));
  EXPECT_EQ(L"/UserData/Env", DMResourceCache::pathKey({L"UserData", L"Env"}));
  EXPECT_EQ(L"", DMResourceCache::pathKey({}));
}

TEST_F(CacheTest, TicketOfAnotherUserIsNotAnsweredFromWhatWasFetchedForThisOne) {
  projects();
  auto other = ticket;
  // Entity and name both go into the text that takeUser compares, so this ticket empties the cache
  // before the lookup and a second call is sent.
  other.user.entity = 43;
  other.user.username = L"b\u00f6b";
  try {
    cache->GetBucketInfo(other, {}, {L"projects"});
  } catch (const DORVI::UserException&) {
    // Whatever the server answers such a ticket, it was asked.
  }
  EXPECT_EQ(2u, remote("GetBucketInfo"));
}

// Needs no server: building the cache reads the clock but does not ask for the storage service.
TEST(DMResourceCacheTest, OneCachePerProcessEvenUnderConcurrentFirstCalls) {
  std::atomic<velmokyr::storage::IKYRStorageService*> seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = DMResourceCache::instance(); });
  // All threads must have finished before seen is read, or a slot could still be null.
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(DMResourceCache::instance(), s.load());
  EXPECT_NE(nullptr, DMResourceCache::instance());
}

}  // namespace
