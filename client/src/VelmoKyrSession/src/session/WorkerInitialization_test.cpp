// The whole chain of a server-mode run's task synchronisation: the road registers its synchronisation object
// in the client library, the hosted model's worker initialisation ends the session through the library, and
// the session manager at the stand-in KYR server sees RUNNING, then CLOSING, while the road's wait ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "StandInEngine.h"
#include "StandInTestSupport.h"
#include "session/VelmoKyrSession.h"
#include "sync/ClientLibrarySync.h"
#include "sync/StarterSynchronizationCallback.h"

namespace {

// The worker initialisation's body: what the model's code does through the client library.
std::int32_t finishSession(void* library, std::int32_t) {
  auto finish = static_cast<ClientLibrarySync*>(library)->library().function<int (*)()>("KYRT_FinishSession");
  return finish ? finish() : -1;
}

TEST(WorkerInitialization, TheModelEndsTheSessionThroughTheClientLibrary) {
  kyrstandin::Options options = standintest::fixtureOptions();
  options.seed["applications"] = kyrstandin::readSeed(standintest::testData("admin.json"))["applications"];
  kyrstandin::StandIn standIn(options);
  standintest::Client client(standIn.uri());
  const auto alice = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  std::vector<unsigned char> bytes;
  client.core->storeRecord(&alice, bytes, "json");
  std::string ticket;
  KYRCommon::base64Encode(bytes.data(), bytes.size(), ticket);

  StartupOptions startup;
  startup.endpoint = KYRCommon::utf8StringToWide(standIn.uri());
  startup.startupMode = StartupMode::Server;
  startup.sessionId = L"s-known";
  startup.ticket = KYRCommon::utf8StringToWide(ticket);
  VelmoKyrSession session(startup, nullptr, VelmoKyrSessionSettings{std::chrono::milliseconds(0)});
  session.connectToBackend();

  velmotest::StandInEngine engine(velmotest::standInEngine("v314"));
  engine.reset();
  Common::SmartPtr<VelmoSession> velmo(new VelmoSession(L"s-known"));
  ASSERT_TRUE(velmo->loadVelmoDLL(velmotest::standInFolder("v314").c_str()));
  ASSERT_EQ(velmo->OpenProject(L"/w/MODELS/1/main.vpj"), 0);

  ClientLibrarySync sync(KYR_CLIENT_LIBRARY);
  engine.defineProcedure("kyr::KYRWorkerInitialization", L"kyr::KYRWorkerInitialization", {}, 1);
  auto setHook = reinterpret_cast<int (*)(const char*, std::int32_t (*)(void*, std::int32_t), void*)>(
      engine.symbol("StandIn_SetProcedureHook"));
  ASSERT_EQ(setHook("kyr::KYRWorkerInitialization", &finishSession, &sync), 1);

  // The session record as the information step fetched it.
  session.obtainTicket();
  const auto list = session.sessionManager()->RetrieveSessionList(session.currentTicket(), {L"s-known"});
  ASSERT_FALSE(list.empty());
  auto owned = std::make_unique<StarterSynchronizationCallback>(
      session.sessionManager(), [&session] { return session.currentTicket(); }, list.front().session,
      SynchronizationLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  StarterSynchronizationCallback* callback = owned.get();
  sync.registerCallback(std::move(owned));

  callback->StartedNewTask(-1);
  EXPECT_EQ(velmo->RunProcedure(L"kyr::KYRWorkerInitialization", 0), 0);
  EXPECT_TRUE(callback->Wait());
  sync.unregisterCallback();
  velmo->CloseProject();

  std::vector<int> states;
  for (const nlohmann::json& entry : standIn.journal().entries())
    if (entry["method"] == "SetCurrentState") states.push_back(entry["arguments"]["state"].get<int>());
  EXPECT_EQ(states, (std::vector<int>{4, 5}));
}

// Whatever ended the run, the session object hands its synchronisation object back to the client library
// before it deletes it.
TEST(WorkerInitialization, TheSessionObjectUnregistersItsSynchronisationObjectBeforeDeletingIt) {
  struct Counting : ISynchronizationCallback {
    explicit Counting(int& finished, bool& deleted) : finished_(finished), deleted_(deleted) {}
    ~Counting() override { deleted_ = true; }
    void StartedNewTask(int) override {}
    void FinishedAllTasks() override { ++finished_; }
    int& finished_;
    bool& deleted_;
  };
  int finished = 0;
  bool deleted = false;
  Common::DynamicLib library(KYR_CLIENT_LIBRARY);
  auto finish = library.function<int (*)()>("KYRT_FinishSession");
  ASSERT_NE(finish, nullptr);
  {
    StartupOptions startup;
    startup.endpoint = L"tcp://127.0.0.1:1";
    VelmoKyrSession session(startup, nullptr, VelmoKyrSessionSettings{std::chrono::milliseconds(0)});
    auto sync = std::make_unique<ClientLibrarySync>(KYR_CLIENT_LIBRARY);
    sync->registerCallback(std::make_unique<Counting>(finished, deleted));
    session.keepClientLibrary(std::move(sync));
    finish();
    EXPECT_EQ(finished, 1);
  }
  EXPECT_TRUE(deleted);
  finish();
  EXPECT_EQ(finished, 1);
}

}  // namespace
