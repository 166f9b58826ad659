// The session list, usage, clearing and session-reference exports, through the stand-in modelling system
// against the stand-in KYR server: the seed's sessions for the lists, a fixture of its own for the usage
// pages.

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include "ClientTestSupport.h"
#include "exports/sessions/SessionListExports.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// The seventeen list outputs, in argument order.
constexpr const char* kListOutputs[17] = {
    "cliQueue", "wkrQueue", "status", "createTime", "env", "user", "proj", "clientReference", "description",
    "procedure", "timeOut", "inputDataVersion", "outputDataVersion", "logFileVersion", "errorMessage",
    "modelStatus", "errorCode"};
constexpr int kListStorage[17] = {4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 1, 4, 4, 4, 4, 2, 1};

using H = int;
using RetrieveInSet = int(H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H);
using SinceDateInSet = int(int, char*, char*, char*, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H);

class SessionListTest : public SharedServerTest {
protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
  }
  // The set and its outputs, each indexed over it (a 0 where `wanted` is false).
  void defineOutputs(const std::vector<std::string>& elements, bool wanted = true) {
    // Each call defines a set (and outputs) of its own: the engine finds identifiers by name.
    const std::string name = "sessions" + std::to_string(++sets);
    set = defineSet(name, elements);
    for (int i = 0; i < 17; ++i)
      outputs[i] = wanted ? defineIndexed(name + "_" + kListOutputs[i], kListStorage[i], name) : 0;
  }
  std::string output(const char* name, std::int32_t element) {
    for (int i = 0; i < 17; ++i)
      if (std::string(kListOutputs[i]) == name) return valueAt(outputs[i], element, kListStorage[i]);
    return "?";
  }
  int retrieveInSet() {
    const auto& o = outputs;
    return host().exported<RetrieveInSet>("KYRT_RetrieveSessionListInSet")(
        set, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[13], o[14], o[15],
        o[16]);
  }
  int sinceDate(int allUsers, const std::string& project, const std::string& date, int setHandle) {
    auto p = host().text(project);
    auto v = host().text("");
    auto d = host().text(date);
    const auto& o = outputs;
    return host().exported<SinceDateInSet>("KYRT_ListSessionSinceDateInSet")(
        allUsers, p.get(), v.get(), d.get(), setHandle, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9],
        o[10], o[11], o[12], o[13], o[14], o[15], o[16]);
  }
  int sets = 0;
  int set = 0;
  int outputs[17] = {0};
};

TEST_F(SessionListTest, ListingTheSetsOwnSessionsWritesEveryFieldAndKeepsUnknownElements) {
  defineOutputs({"s-gone", "s-known"});
  // The previous value of an element the server does not return stays.
  const std::int32_t tuple[1] = {1};
  velmoifc_2_21::ValueRecordT<wchar_t> old{};
  old.Int = 99;
  host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
      "VelmoValueAssignW")(outputs[2], tuple, &old);
  // The engine answers that s-known is already an element, as it does for the set's own elements.
  host().engineFunction<void(const char*, std::int32_t)>("StandIn_SetNextResult")("VelmoSetAddElementRecursiveW",
                                                                                  132);
  ASSERT_EQ(1, retrieveInSet()) << lastError().second;
  EXPECT_EQ((std::vector<std::string>{"s-gone", "s-known"}), elementsOf(set));
  EXPECT_EQ("99", output("status", 1));
  EXPECT_EQ("4", output("status", 2));
  EXPECT_EQ("ROOT", output("env", 2));
  EXPECT_EQ("alice", output("user", 2));
  EXPECT_EQ("demo/1.0", output("proj", 2));
  EXPECT_NE("-", output("createTime", 2));
  EXPECT_NE("", output("wkrQueue", 2));
  EXPECT_EQ("0", output("errorCode", 2));
  EXPECT_EQ(std::vector<std::string>({"s-gone", "s-known"}),
            calls("RetrieveSessionList").back()["arguments"]["id"].get<std::vector<std::string>>());

  // An empty set asks nothing; a handle that is no set is refused.
  defineOutputs({}, false);
  const size_t before = calls("RetrieveSessionList").size();
  EXPECT_EQ(1, retrieveInSet());
  EXPECT_EQ(before, calls("RetrieveSessionList").size());
  set = host().defineString("notASet", "");
  EXPECT_EQ(0, retrieveInSet());
  EXPECT_EQ(std::make_pair(2000, std::string("Argument setHandle with wrong type: expecting set [error 2000].")),
            lastError());
}

TEST_F(SessionListTest, FilteredListsSendTheUserFilterEmptyTheSetAndCheckTheDateFirst) {
  defineOutputs({"stale"});
  ASSERT_EQ(1, sinceDate(1, "", "", set)) << lastError().second;
  nlohmann::json sent = calls("RetrieveSessionListByDate").back()["arguments"];
  EXPECT_EQ(-1, sent["user"]["entity"]);
  EXPECT_EQ("*", sent["user"]["username"]);
  EXPECT_EQ(0, sent["dateSec"]);
  // Alice sees her own session only, whoever the filter names.
  const auto everyone = elementsOf(set);
  EXPECT_EQ(std::count(everyone.begin(), everyone.end(), "stale"), 0);
  EXPECT_NE(std::find(everyone.begin(), everyone.end(), "s-known"), everyone.end());

  ASSERT_EQ(1, sinceDate(0, "demo", "2000-01-01", set));
  sent = calls("RetrieveSessionListByDate").back()["arguments"];
  EXPECT_EQ("alice", sent["user"]["username"]);
  EXPECT_EQ("demo", sent["project"]["name"]);
  EXPECT_GT(sent["dateSec"].get<long long>(), 0);
  const auto mine = elementsOf(set);
  EXPECT_NE(std::find(mine.begin(), mine.end(), "s-known"), mine.end());

  // A date far past 2038 goes out whole: the server's date is 64 bits wide.
  ASSERT_EQ(1, sinceDate(0, "", "2100-01-01", set));
  EXPECT_GT(calls("RetrieveSessionListByDate").back()["arguments"]["dateSec"].get<long long>(), 4102000000LL);
  EXPECT_TRUE(elementsOf(set).empty());

  // The date is read before the handles: a bad date wins over a missing set.
  EXPECT_EQ(0, sinceDate(1, "", "yesterday", 0));
  EXPECT_EQ(std::make_pair(2000, std::string("Date argument with invalid value 'yesterday' [error 2000].")),
            lastError());
  EXPECT_EQ(0, sinceDate(1, "", "", 0));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument setHandle with invalid value [error 2000].")), lastError());

  // A failed retrieval leaves the set as it was.
  defineOutputs({"kept"}, false);
  server->control({{"fault",
                    {{"service", "KYRSessionManagerService"}, {"method", "RetrieveSessionListByDate"},
                     {"kind", "error"}, {"times", 1}, {"code", 403}, {"text", "no"}}}});
  EXPECT_EQ(0, sinceDate(1, "", "", set));
  EXPECT_EQ(std::make_pair(403, std::string("no")), lastError());
  EXPECT_EQ(std::vector<std::string>{"kept"}, elementsOf(set));
}

TEST_F(SessionListTest, ActiveAndByStatusListsPassTheirFilters) {
  defineOutputs({});
  auto p = host().text("");
  auto v = host().text("");
  const auto& o = outputs;
  using Active = int(int, char*, char*, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H);
  using ByStatus = int(int, int, char*, char*, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H, H);
  ASSERT_EQ(1, host().exported<Active>("KYRT_ListActiveSessionsInSet")(1, p.get(), v.get(), set, o[0], o[1], o[2],
                                                                        o[3], o[4], o[5], o[6], o[7], o[8], o[9],
                                                                        o[10], o[11], o[12], o[13], o[14], o[15],
                                                                        o[16]));
  const auto active = elementsOf(set);
  EXPECT_NE(std::find(active.begin(), active.end(), "s-known"), active.end());
  EXPECT_EQ(std::find(active.begin(), active.end(), "s-bobs"), active.end());
  ASSERT_EQ(1, host().exported<ByStatus>("KYRT_ListSessionByStatusInSet")(4, 1, p.get(), v.get(), set, o[0], o[1],
                                                                           o[2], o[3], o[4], o[5], o[6], o[7], o[8],
                                                                           o[9], o[10], o[11], o[12], o[13], o[14],
                                                                           o[15], o[16]));
  EXPECT_EQ(4, calls("RetrieveSessionListByStatus").back()["arguments"]["status"]);
  const auto running = elementsOf(set);
  EXPECT_NE(std::find(running.begin(), running.end(), "s-known"), running.end());
  for (size_t i = 0; i < running.size(); ++i) EXPECT_EQ("4", output("status", static_cast<std::int32_t>(i + 1)));
}

TEST_F(SessionListTest, ClearingAnEmptySetAsksNothingAndTheWarningIsAlwaysEmpty) {
  const int warning = host().defineString("warning", "stale");
  const int none = defineSet("none");
  const size_t before = calls("ClearSessionDatabase").size();
  EXPECT_EQ(1, host().call("KYRT_ClearSessionDatabase", {number(none), number(warning)}));
  EXPECT_EQ(before, calls("ClearSessionDatabase").size());
  EXPECT_EQ("", host().stringValue(warning));
  const int some = defineSet("some", {"s-x1", "s-x2"});
  EXPECT_EQ(1, host().call("KYRT_ClearSessionDatabase", {number(some), number(warning)}));
  EXPECT_EQ(std::vector<std::string>({"s-x1", "s-x2"}),
            calls("ClearSessionDatabase").back()["arguments"]["id"].get<std::vector<std::string>>());
}

TEST_F(SessionListTest, TheSessionReferenceNeedsAllThreeParts) {
  kyrtest::LogCapture log;
  EXPECT_EQ(1, host().call("KYRT_SetSessionReference", {text("s-1"), text("c-1"), text("w-1")}));
  EXPECT_TRUE(log.contains("KYRT_SetSessionReference( sessionID='s-1', clientQueue='c-1', workerQueue='w-1'"));
  EXPECT_EQ(0, host().call("KYRT_SetSessionReference", {text("s-2"), text(""), text("w-2")}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument clientQueue with invalid value [error 2000].")), lastError());
}

// The usage walks every page of a fixture that holds five records in pages of two.
class SessionsUsageTest : public ClientTest {
protected:
  std::shared_ptr<velmohost::StandInProcess> startServer() override { return usageServer(false); }
  // `repeatsToken`: every continued page hands back the token it was given; `endless`: every one hands out
  // a new token, past the last record too.
  std::shared_ptr<velmohost::StandInProcess> usageServer(bool repeatsToken, bool endless = false) {
    std::ifstream in(seedFile());
    nlohmann::json seed = nlohmann::json::parse(in);
    seed["sessionsUsagePageSize"] = 2;
    seed["sessionsUsageRepeatsToken"] = repeatsToken;
    seed["sessionsUsageEndless"] = endless;
    nlohmann::json usage = nlohmann::json::array();
    const long long started[5] = {1700000000, 1700003600, 1719828000, 4102441200, 1700000000};
    const char* ids[5] = {"u1", "u2", "u3", "u-2100", "u1"};
    for (int i = 0; i < 5; ++i)
      usage.push_back({{"sessionId", ids[i]}, {"sessionType", "solver"}, {"accountName", "acct"},
                       {"environment", "ROOT"}, {"username", "alice"}, {"appName", "demo"}, {"appVersion", "1.0"},
                       {"startedAt", started[i]}, {"peakMemory", 1000 + i}, {"duration", 10 * (i + 1)}});
    seed["sessionsUsage"] = usage;
    const std::string file =
        fixtures.path() + (repeatsToken ? "/repeats.json" : endless ? "/endless.json" : "/usage.json");
    std::ofstream(file) << seed.dump();
    return std::make_shared<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, file);
  }
  kyrtest::TempDir fixtures;
  int listUsage(int setHandle, const std::vector<int>& o) {
    return host().call("KYRT_ListSessionsUsage", {text("2023-01-01"), text("2200-01-01"), number(setHandle),
                                                 number(o[0]), number(o[1]), number(o[2]), number(o[3]),
                                                 number(o[4]), number(o[5]), number(o[6]), number(o[7]),
                                                 number(o[8])});
  }
};

// The usage outputs of the tests: every one wanted but the account name.
class SessionsUsageOutputsTest : public SessionsUsageTest {
protected:
  void SetUp() override {
    SessionsUsageTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse")) << lastError().second;
    usage = defineSet("usage", {"stale"});
    const char* names[9] = {"sessionType", "accountName", "environment", "username", "appName",
                            "appVersion", "startedAt", "duration", "peakMemory"};
    const int storage[9] = {4, 4, 4, 4, 4, 4, 4, 2, 1};
    for (int i = 0; i < 9; ++i) o.push_back(i == 1 ? 0 : defineIndexed(names[i], storage[i], "usage"));
    const char* saved = std::getenv("TZ");
    previousTZ = saved ? std::make_unique<std::string>(saved) : nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (previousTZ) {
      setenv("TZ", previousTZ->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    SessionsUsageTest::TearDown();
  }
  int usage = 0;
  std::vector<int> o;
  std::unique_ptr<std::string> previousTZ;
};

TEST_F(SessionsUsageOutputsTest, EveryPageIsWrittenWithLocalStartTimes) {
  ASSERT_EQ(1, listUsage(usage, o)) << lastError().second;
  EXPECT_EQ(1u, calls("Retrieve").size());
  EXPECT_EQ(2u, calls("ContinueRetrieve").size());
  // u1 is listed twice: one element, the last record's values.
  EXPECT_EQ((std::vector<std::string>{"u1", "u2", "u3", "u-2100"}), elementsOf(usage));
  EXPECT_EQ("50", valueAt(o[7], 1, 2));
  EXPECT_EQ("1004", valueAt(o[8], 1, 1));
  EXPECT_EQ("2023-11-14 23:13:20", valueAt(o[6], 1, 4));
  EXPECT_EQ("2024-07-01 12:00:00", valueAt(o[6], 3, 4));  // summer time
  EXPECT_EQ("2100-01-01 00:00:00", valueAt(o[6], 4, 4));  // far past 2038
  EXPECT_EQ("solver", valueAt(o[0], 2, 4));
}

// A server that hands its token back would hold the model's thread for ever: the walk stops with an error
// at the first repetition, and the set is left as it was.
class RepeatingUsageTest : public SessionsUsageOutputsTest {
protected:
  std::shared_ptr<velmohost::StandInProcess> startServer() override { return usageServer(true); }
};

TEST_F(RepeatingUsageTest, ARepeatedContinuationTokenEndsTheWalkWithAnError) {
  EXPECT_EQ(0, listUsage(usage, o));
  EXPECT_EQ(std::make_pair(2008, std::string("sessions usage: the server repeated a continuation token")),
            lastError());
  EXPECT_EQ(1u, calls("ContinueRetrieve").size());
  EXPECT_EQ(std::vector<std::string>{"stale"}, elementsOf(usage));
}

// A server that pages without end, each token new, would hold the model's thread for ever too: the walk stops
// with an error at the page cap, and the set is left as it was.
class EndlessUsageTest : public SessionsUsageOutputsTest {
protected:
  std::shared_ptr<velmohost::StandInProcess> startServer() override { return usageServer(false, true); }
};

TEST_F(EndlessUsageTest, PagingEndsAtThePageCapWithAnError) {
  EXPECT_EQ(0, listUsage(usage, o));
  EXPECT_EQ(std::make_pair(2008, "sessions usage: more than " + std::to_string(velmokyr::client::kMostUsagePages) +
                                     " pages"),
            lastError());
  // The first page came from Retrieve; every further one up to the cap from a continuation.
  EXPECT_EQ(1u, calls("Retrieve").size());
  EXPECT_EQ(velmokyr::client::kMostUsagePages - 1, calls("ContinueRetrieve").size());
  EXPECT_EQ(std::vector<std::string>{"stale"}, elementsOf(usage));
}

}  // namespace
