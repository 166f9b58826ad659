// Activity logging: the service with short intervals and a recording reporter, fed by solver events raised
// on the stand-in engine's hub; the reporter's retry rules; and the reports of a client started through
// the library, as the stand-in KYR server's metering service receives them.

#include <dlfcn.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ClientTestSupport.h"
#include "DORVI/Exception.h"
#include "exports/activity/ActivityLogging.h"
#include "exports/activity/ActivityReporting.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;
using namespace velmokyr::client::ActivityLogging;

// Raises a solver event on the current hub, from the calling thread; how many handlers ran.
int raiseSolverInfo(const wchar_t* name, const wchar_t* version, int kind) {
  host();
  static void* hub = dlopen((kyrtest::binaryDir() + "/standins/engine/v314/SignalHub.dll").c_str(),
                            RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(nullptr, hub);
  auto raise = reinterpret_cast<int (*)(const wchar_t*, const wchar_t*, int)>(dlsym(hub, "StandIn_RaiseSolverInfo"));
  return raise(name, version, kind);
}

struct Report {
  std::thread::id thread;
  std::vector<SingleActivity> activities;
  const SingleActivity* find(const std::wstring& name) const {
    for (const auto& a : activities)
      if (a.name == name) return &a;
    return nullptr;
  }
};

class RecordingReporter : public IActivityReporter {
public:
  void reportActivity(const velmokyr::metering::SessionCharacteristics& characteristics,
                      const std::vector<SingleActivity>& activities) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      hook = onReport_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex);
    app = characteristics.app;
    reports.push_back({std::this_thread::get_id(), activities});
    changed.notify_all();
  }
  // Waits (bounded) until there are at least `count` reports.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return reports.size() >= count; });
  }
  std::vector<Report> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }

  // The snapshot thread reads the hook while the test changes it.
  void setOnReport(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex);
    onReport_ = std::move(hook);
  }
  std::function<void()> onReport_;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Report> reports;
  std::wstring app;
};

velmokyr::metering::SessionCharacteristics characteristics() {
  velmokyr::metering::SessionCharacteristics c;
  c.id = L"0123abcd";
  c.type = L"winui";
  c.app = L"demo";
  c.appVersion = L"1.0";
  return c;
}

class ActivityLoggingTest : public ::testing::Test {
protected:
  void SetUp() override { host().resetModel(); }
};

TEST_F(ActivityLoggingTest, SolverRunsBecomeActivitiesAndReportsComeAtStartEachIntervalAndStop) {
  auto service = std::make_shared<ActivityLoggingService>(characteristics());
  auto reporter = std::make_shared<RecordingReporter>();
  const auto begun = std::chrono::steady_clock::now();
  // Snapshots only at the solver's begins and ends (each drops its sub-millisecond rest); reports often.
  service->start(10000, 40, reporter);
  ASSERT_EQ(1u, reporter->taken().size());  // the first report, before start returns
  {
    SolverInfoEventHandler handler(service);
    ASSERT_TRUE(handler.registered());
    // Two runs of one solver and version add up in one activity; a kind other than 0 and 1 does nothing.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(1, raiseSolverInfo(L"cplex", L"12.1", 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(1, raiseSolverInfo(L"cplex", L"12.1", 2));
      EXPECT_EQ(1, raiseSolverInfo(L"cplex", L"12.1", 1));
    }
    ASSERT_TRUE(reporter->waitFor(3));  // at least one interval's report
  }
  EXPECT_EQ(0, raiseSolverInfo(L"cplex", L"12.1", 0));  // the handler went with its registration
  EXPECT_TRUE(service->stop());
  const auto logged = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);

  const std::vector<Report> reports = reporter->taken();
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(L"demo", reporter->app);
  ASSERT_EQ(1u, reports.front().activities.size());
  EXPECT_EQ(L"overall", reports.front().activities[0].name);
  EXPECT_EQ(0, reports.front().activities[0].duration);
  for (size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_NE(std::this_thread::get_id(), reports[i].thread);
  const Report& last = reports.back();
  ASSERT_EQ(2u, last.activities.size());
  EXPECT_EQ(L"cplex 12.1", last.activities[0].name);  // in name order
  EXPECT_EQ(L"overall", last.activities[1].name);
  const SingleActivity& solver = *last.find(L"cplex 12.1");
  const SingleActivity& overall = *last.find(L"overall");
  EXPECT_GE(solver.duration, 2 * 30 - 2);
  EXPECT_GT(solver.peakMemory, 0);
  // Only the innermost activity gains time: together they never exceed the time logged.
  EXPECT_LE(solver.duration + overall.duration, logged.count());
  // Totals are never reset between reports.
  for (size_t i = 1; i < reports.size(); ++i) {
    if (const SingleActivity* o = reports[i].find(L"overall")) {
      EXPECT_GE(o->duration, reports[i - 1].find(L"overall")->duration);
    }
  }
}

TEST_F(ActivityLoggingTest, UnbalancedEndsWarnAndStopIsRefusedOnTheSnapshotThread) {
  auto service = std::make_shared<ActivityLoggingService>(characteristics());
  auto reporter = std::make_shared<RecordingReporter>();
  kyrtest::LogCapture log;
  service->start(1000, 10, reporter);
  service->beginActivity(L"a");
  service->endActivity(L"b");  // pops "a" all the same
  EXPECT_TRUE(log.contains("scope stack indicates last scope was 'a' while received end activity request for 'b'"));
  service->endActivity(L"overall");
  service->endActivity(L"c");
  EXPECT_TRUE(log.contains("scope stack is empty while received end activity request for 'c'"));

  // A stop asked for from a report on the snapshot thread would wait for itself: it is refused.
  std::mutex m;
  std::vector<bool> stops;
  reporter->setOnReport([&] {
    std::lock_guard<std::mutex> lock(m);
    if (stops.empty()) stops.push_back(service->stop());
  });
  ASSERT_TRUE(reporter->waitFor(2));
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(std::vector<bool>{false}, stops);
  }
  reporter->setOnReport(nullptr);
  EXPECT_TRUE(service->stop());
  EXPECT_FALSE(service->stop());  // once
}

// One scripted outcome per attempt: "ok", "200", "500", "lost", "std".
TEST(ActivityReporterTest, RetryRules) {
  struct Case {
    std::vector<std::string> outcomes;
    std::vector<bool> renews;  // the attempts made, by their renew flag
    int resets;
    bool logged;
  };
  const Case cases[] = {
      {{"ok"}, {false}, 0, false},
      {{"200", "ok"}, {false, true}, 0, false},
      {{"200", "200"}, {false, true}, 0, true},
      {{"500"}, {false}, 0, true},
      {{"lost", "ok"}, {false, false}, 1, false},
      {{"lost", "lost"}, {false, false}, 2, false},  // dropped without a line
      {{"lost", "200"}, {false, false}, 1, true},
      {{"std"}, {false}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomes.front() + (c.outcomes.size() > 1 ? "," + c.outcomes[1] : ""));
    kyrtest::LogCapture log;
    std::vector<bool> renews;
    int resets = 0;
    KYRActivityReporter::sendWithRetry(
        [&](bool renew) {
          const std::string outcome = c.outcomes[renews.size()];
          renews.push_back(renew);
          if (outcome == "200") throw DORVI::UserException(200, "ticket expired", false);
          if (outcome == "500") throw DORVI::UserException(500, "refused", false);
          if (outcome == "lost") throw DORVI::ConnectionLostException("lost", false);
          if (outcome == "std") throw std::runtime_error("broken");
        },
        [&] { ++resets; });
    EXPECT_EQ(c.renews, renews);
    EXPECT_EQ(c.resets, resets);
    EXPECT_EQ(c.logged ? 1u : 0u, log.count("KYR.KYRActivityReporter", "ERROR"));
  }
}

// The reporter of a signed-in instance with a short report interval: every report reaches the stand-in's
// metering service, in the order made.
TEST_F(InstanceTest, ReportsOfEachIntervalArriveAtTheMeteringServiceInOrder) {
  // Counts the reports handed to the instance's reporter.
  struct Counting : IActivityReporter {
    void reportActivity(const velmokyr::metering::SessionCharacteristics& c,
                        const std::vector<SingleActivity>& a) override {
      inner->reportActivity(c, a);
      ++sent;
    }
    std::shared_ptr<IActivityReporter> inner;
    std::atomic<size_t> sent{0};
  };
  auto reporter = std::make_shared<Counting>();
  Common::SmartPtr<velmokyr::client::DLLInstanceData> held = instance;
  reporter->inner = std::make_shared<KYRActivityReporter>([held] { return held; });
  auto service = std::make_shared<ActivityLoggingService>(characteristics());
  service->start(10000, 30, reporter);
  const auto waitUntil = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  waitUntil([&] { return reporter->sent >= 3; });
  ASSERT_TRUE(service->stop());
  const size_t made = reporter->sent;
  ASSERT_GE(made, 4u);  // start, two intervals at least, stop
  nlohmann::json records;
  waitUntil([&] {
    records = server->control({{"metering", true}})["records"];
    return records.size() >= made;
  });
  ASSERT_EQ(made, records.size());
  std::int64_t last = -1;
  for (const auto& r : records) {
    EXPECT_EQ("0123abcd", r["id"]);
    EXPECT_EQ("alice", r["user"]);
    ASSERT_EQ(1u, r["activities"].size());
    const std::int64_t overall = r["activities"][0]["duration"];
    EXPECT_GE(overall, last);
    last = overall;
  }
  EXPECT_EQ(0, records.front()["activities"][0]["duration"]);
  EXPECT_GT(last, 0);  // the final report holds the time logged
}

// A client started through the library with the model's name and version reports to the metering service
// at its start and at its end, solver runs included; a start without the version reports nothing and
// leaves no handler for solver runs.
TEST_F(ClientTest, StartedClientReportsActivitiesToTheMeteringService) {
  host().setStartupArguments({{"_kyr-modelname", "demo"}});
  ASSERT_EQ(0, initialize("correct horse"));
  EXPECT_EQ(0, raiseSolverInfo(L"cplex", L"12.1", 0));
  host().setStartupArguments({{"_kyr-modelname", "demo"}, {"_kyr-modelversion", "2.0"}});
  ASSERT_EQ(1, initialize("correct horse"));
  EXPECT_EQ(1, raiseSolverInfo(L"cplex", L"12.1", 0));
  EXPECT_EQ(1, raiseSolverInfo(L"cplex", L"12.1", 1));
  ASSERT_EQ(1, status("KYR_Finalize"));
  EXPECT_EQ(0, raiseSolverInfo(L"cplex", L"12.1", 0));

  nlohmann::json records;
  for (int i = 0; i < 100 && records.size() < 2; ++i) {
    records = server->control({{"metering", true}})["records"];
    if (records.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(2u, records.size());
  for (const auto& r : records) {
    EXPECT_EQ("demo", r["app"]);
    EXPECT_EQ("2.0", r["appVersion"]);
    EXPECT_EQ("winui", r["type"]);
    EXPECT_EQ(32u, r["id"].get<std::string>().size());
    EXPECT_EQ("alice", r["user"]);
  }
  EXPECT_EQ(records[0]["id"], records[1]["id"]);
  EXPECT_EQ(nlohmann::json::array({{{"name", "overall"}, {"duration", 0}, {"peakMemory", records[0]["activities"][0]["peakMemory"]}}}),
            records[0]["activities"]);
  ASSERT_EQ(2u, records[1]["activities"].size());
  EXPECT_EQ("cplex 12.1", records[1]["activities"][0]["name"]);
  EXPECT_EQ("overall", records[1]["activities"][1]["name"]);

}

}  // namespace
