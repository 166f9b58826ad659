// The task acknowledgements against the stand-in's session manager, with a host object that records what
// it is told.

#include "messaging/TaskSync.h"

#include <chrono>
#include <thread>

#include "ClientTestSupport.h"
#include "messaging/MessageProcessor.h"
#include "messaging/MessagingState.h"

namespace {

using namespace clienttest;
using velmokyr::client::TaskSync;

// Keeps the calls as text in the order they arrive, so one comparison of the list checks order,
// count and task time together.
class RecordingHost : public ISynchronizationCallback {
public:
  void StartedNewTask(int maxTaskTime) override { told.push_back("started " + std::to_string(maxTaskTime)); }
  void FinishedAllTasks() override { told.push_back("finished"); }
  std::vector<std::string> told;
};

class TaskSyncTest : public InstanceTest {
protected:
  void SetUp() override {
    InstanceTest::SetUp();
    TaskSync::setCallback(&host_);
  }
  void TearDown() override {
    // The pointer is process-wide while host_ ends with the fixture, so it is cleared here;
    // otherwise a later acknowledgement would call a destroyed object.
    TaskSync::setCallback(nullptr);
    InstanceTest::TearDown();
  }
  // A session of alice's that the session manager lets start tasks.
  velmokyr::session::KYRSession readySession() {
    // The session value returned by NewSession feeds the two calls after it, so the order is
    // fixed; one ticket serves all three.
    auto manager = instance->getSessionManagerService();
    velmokyr::publishing::KYRProject project;
    project.name = L"demo";
    project.version = L"1.0";
    const auto ticket = instance->getTicket(false);
    const velmokyr::session::KYRSession session = manager->NewSession(ticket, project, {});
    manager->StartSession(ticket, session, 0, 0);
    manager->SetCurrentState(ticket, session, 3, L"runServerSession");
    return session;
  }
  // Adds the service and method to a copy of the spec, so a row of the case table states just the
  // kind, the code and how often the fault strikes.
  void fault(const char* method, const nlohmann::json& spec) {
    nlohmann::json f = spec;
    f["service"] = "KYRSessionManagerService";
    f["method"] = method;
    server->control({{"fault", f}});
  }
  RecordingHost host_;
};

// The fixture has set a host but no reference, so the empty list shows that the early return skips
// the host as well as the server.
TEST_F(TaskSyncTest, WithoutASessionReferenceNothingIsTold) {
  TaskSync::ackStartedNewTask(*instance, 120000);
  TaskSync::ackFinishedAllTasks(*instance);
  EXPECT_TRUE(calls("AckStartedNewTask").empty());
  EXPECT_TRUE(calls("AckFinishedAllTasks").empty());
  EXPECT_TRUE(host_.told.empty());
}

TEST_F(TaskSyncTest, StartAndFinishReachTheSessionManagerThenTheHost) {
  const auto session = readySession();
  instance->messaging().setSessionReference(&session);
  // An error left from before, so that the 0 read back below shows it was cleared and not merely
  // never set.
  instance->setLastError(2000, L"left over");
  TaskSync::ackStartedNewTask(*instance, 120000);
  TaskSync::ackFinishedAllTasks(*instance);

  const auto started = calls("AckStartedNewTask");
  ASSERT_EQ(1u, started.size());
  EXPECT_EQ(120000, started[0]["arguments"]["maxTaskTime"]);
  EXPECT_EQ(1u, calls("AckFinishedAllTasks").size());
  EXPECT_EQ((std::vector<std::string>{"started 120000", "finished"}), host_.told);
  // Start values that differ from the expected ones, so a read that writes nothing cannot pass.
  int code = -1;
  std::wstring text = L"x";
  instance->getLastError(code, text);
  EXPECT_EQ(0, code);
  EXPECT_EQ(L"", text);

  // The model's own end of the session tells the host only.
  EXPECT_EQ(0, TaskSync::finishSession());
  // Two entries from the acknowledgements plus the one finishSession adds; the session manager's
  // count stays at 1.
  EXPECT_EQ(3u, host_.told.size());
  EXPECT_EQ(1u, calls("AckFinishedAllTasks").size());
}

TEST_F(TaskSyncTest, SessionManagerFailuresFollowTheRetryRule) {
  const auto session = readySession();
  instance->messaging().setSessionReference(&session);
  struct Case {
    const char* name;
    nlohmann::json fault;
    size_t calls;          // AckStartedNewTask calls the server saw
    int raised;            // user error code raised, 0 none
    bool hostTold;
  };
  // Code 200 fails the first attempt and the second succeeds with a new ticket: two calls, host
  // told. Code 409 is not retried: one call, raised, host not told. Two drops use up both attempts
  // and end in a warning: two calls, host told. The times match the attempts made, so no fault is
  // left over for the next row.
  const Case cases[] = {
      {"expired ticket renewed once", {{"kind", "error"}, {"code", 200}, {"times", 1}}, 2, 0, true},
      {"other refusal raised", {{"kind", "error"}, {"code", 409}, {"times", 1}}, 1, 409, false},
      {"lost twice ends quietly", {{"kind", "drop"}, {"times", 2}}, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls add up over the loop, so each row counts from the size at its start.
    const size_t before = calls("AckStartedNewTask").size();
    host_.told.clear();
    fault("AckStartedNewTask", c.fault);
    EXPECT_EQ(c.raised, failureOf([&] { TaskSync::ackStartedNewTask(*instance, -1); }).first);
    // The journal may note a dropped call a moment after the client has given up on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every 10 ms and stops as soon as the expected count is there; the comparison after it
    // fails if the two seconds ran out with too few calls.
    while (calls("AckStartedNewTask").size() - before < c.calls && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(c.calls, calls("AckStartedNewTask").size() - before);
    EXPECT_EQ(c.hostTold ? std::vector<std::string>{"started -1"} : std::vector<std::string>{}, host_.told);
  }
}

// Through the library as the host loads it.
TEST(TaskSyncExportsTest, HostObjectIsToldOfTheSessionsEndOnlyWhenSet) {
  auto* set = host().exported<int(ISynchronizationCallback*)>("KYRSession_SetSynchronizationCallback");
  ASSERT_NE(nullptr, set);
  EXPECT_EQ(0, host().call("KYRT_FinishSession", {}));
  RecordingHost recording;
  EXPECT_EQ(0, set(&recording));
  EXPECT_EQ(0, host().call("KYRT_FinishSession", {}));
  EXPECT_EQ(std::vector<std::string>{"finished"}, recording.told);
  // Unset before the recorder goes out of scope; the call that follows must then leave its list at
  // one entry.
  EXPECT_EQ(0, set(nullptr));
  EXPECT_EQ(0, host().call("KYRT_FinishSession", {}));
  EXPECT_EQ(1u, recording.told.size());
}

}  // namespace
