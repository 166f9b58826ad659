// The session object against the stand-in KYR server (in-process): the connection, the ticket, the
// information calls per start-up mode and the states with the ticket the refresh thread renews.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "StandInEngine.h"
#include "StandInTestSupport.h"
#include "common/DynamicLib.h"
#include "session/VelmoKyrSession.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

namespace {

using velmokyr::authentication::KYRTicket;

// The fixture's users and sessions, with the applications the publishing service knows.
kyrstandin::Options standInOptions() {
  // Copying the applications from admin.json and giving only "demo" a fixed stored id lets tests
  // predict the model folder, which ends in MODELS/stored-demo.
  kyrstandin::Options options = standintest::fixtureOptions();
  options.seed["applications"] = kyrstandin::readSeed(standintest::testData("admin.json"))["applications"];
  for (nlohmann::json& application : options.seed["applications"])
    if (application["name"] == "demo") application["storedID"] = "stored-demo";
  return options;
}

std::wstring wide(const std::string& text) { return KYRCommon::utf8StringToWide(text); }

struct Server {
  explicit Server(const kyrstandin::Options& options = standInOptions()) : standIn(options), client(standIn.uri()) {
    alice = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  }
  // alice's ticket as --ticket carries it.
  std::wstring ticketText() {
    std::vector<unsigned char> bytes;
    // The record is written as JSON and then base64-encoded. Both layers matter, because
    // obtainTicket() has to undo them to get back the same ticket hash.
    client.core->storeRecord(&alice, bytes, "json");
    std::string text;
    KYRCommon::base64Encode(bytes.data(), bytes.size(), text);
    return wide(text);
  }
  // A complete set of options that works as it stands. Tests change single fields before they
  // build the session, so a failure can be traced to the field they changed.
  StartupOptions options(StartupMode mode) {
    StartupOptions o;
    o.endpoint = wide(standIn.uri());
    o.startupMode = mode;
    o.sessionId = L"s-known";
    o.projectName = L"demo";
    o.projectVersion = L"1.0";
    o.dnsName = L"kyr.example";
    o.ticket = ticketText();
    return o;
  }
  // "service.method" of each call the stand-in received, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> seen;
    for (const nlohmann::json& entry : standIn.journal().entries())
      seen.push_back(entry["service"].get<std::string>() + "." + entry["method"].get<std::string>());
    return seen;
  }
  nlohmann::json lastCall(const std::string& method) {
    // Each match overwrites the one before, so the latest call wins. The result stays null when no
    // call had that method.
    nlohmann::json found;
    for (const nlohmann::json& entry : standIn.journal().entries())
      if (entry["method"] == method) found = entry;
    return found;
  }

  // Declared before client, because the constructor builds the client from standIn.uri() and
  // members are initialised in the order of declaration. On destruction the client therefore goes
  // first, while its server still exists.
  kyrstandin::StandIn standIn;
  standintest::Client client;
  KYRTicket alice;
};

constexpr VelmoKyrSession::Settings kNoPause{std::chrono::milliseconds(0)};

const std::string kSessions = "KYRSessionManagerService";
const std::string kPublishing = "KYRPublishingService";

TEST(VelmoKyrSession, InformationCallsInOrderPerStartupMode) {
  Server server;
  struct Case {
    StartupMode mode;
    bool sessionList;
  };
  // Server and Verify ask for the session list before the publishing calls. WebUI and Rest skip it
  // and start with GetRunDetails.
  for (const Case c : {Case{StartupMode::Server, true}, Case{StartupMode::Verify, true}, Case{StartupMode::WebUI, false},
                       Case{StartupMode::Rest, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // One server serves all four modes, so the calls of earlier rounds and the logon are counted
    // here and cut off further down.
    const size_t before = server.calls().size();
    VelmoKyrSession session(server.options(c.mode), nullptr, kNoPause);
    EXPECT_EQ(session.velmoVersion().text(), "4.0.0.0");
    session.connectToBackend();
    // connectToBackend() must send nothing. The first traffic, the service lookups included,
    // belongs to retrieveInfo().
    EXPECT_EQ(server.calls().size(), before);
    session.retrieveInfo();
    std::vector<std::string> calls = server.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    // Lookups by name of each service come first; the calls themselves in this order.
    std::vector<std::string> made;
    // Version lookups are dropped from the comparison, so their number may change without breaking
    // the test; the order of the real calls may not.
    for (const std::string& call : calls)
      if (call.find("getVersion") == std::string::npos) made.push_back(call);
    std::vector<std::string> expected;
    if (c.sessionList) expected.push_back(kSessions + ".RetrieveSessionList");
    for (const char* m : {"GetRunDetails", "GetLimits", "GetClientRunDetails", "GetKyrVersion"})
      expected.push_back(kPublishing + "." + m);
    EXPECT_EQ(made, expected);
    // The mode travels as its plain enum number, so renumbering StartupMode would change what the
    // service is asked.
    EXPECT_EQ(server.lastCall("GetLimits")["arguments"]["sessionType"], static_cast<int>(c.mode));
    EXPECT_EQ(server.lastCall("GetKyrVersion")["arguments"]["dnsName"], "kyr.example");
    EXPECT_EQ(session.project().name, L"demo");
    EXPECT_EQ(session.project().version, L"1.0");
    // The session record is filled from the session list alone, so it stays empty in the two modes
    // that do not fetch it.
    EXPECT_EQ(session.session().sessionID.empty(), !c.sessionList);
    EXPECT_TRUE(session.project().serviceName.empty());
    EXPECT_EQ(session.velmoVersion().text(), "24.0.0.0");
    EXPECT_EQ(session.platformVersion().majorVersion, 4);
    EXPECT_EQ(session.platformVersion().clientLibraryVersion, L"4.2.0.1");
  }
}

TEST(VelmoKyrSession, AnApplicationWhoseStoredIdIsNoFolderNameIsRefused) {
  // The stored id becomes the last part of the model folder. Joined to MODELS/, "" would name
  // MODELS itself, ".." the workspace, "../other" a neighbour of MODELS, and "a/b" a folder one
  // level too deep.
  for (const char* storedID : {"", "..", "../other", "a/b"}) {
    kyrstandin::Options options = standInOptions();
    for (nlohmann::json& application : options.seed["applications"])
      if (application["name"] == "demo") application["storedID"] = storedID;
    Server server(options);
    VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
    session.connectToBackend();
    try {
      session.retrieveInfo();
      FAIL() << storedID;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is no plain folder name"), std::string::npos) << e.what();
    }
    // A refused id must leave no half-set folder behind, so the path is still empty after the
    // exception.
    EXPECT_TRUE(session.modelFolder().empty());
  }
}

TEST(VelmoKyrSession, TheModelFolderIsTheWorkspacesModelsFolderOfTheStoredId) {
  Server server;
  VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  // The workspace comes from the worker set-up that retrieveInfo() fetched, and "stored-demo" from
  // standInOptions().
  EXPECT_EQ(session.modelFolder(), session.workerSetup().workspace + L"/MODELS/stored-demo");
}

TEST(VelmoKyrSession, AnUnknownSessionIsApplicationStartupError1200) {
  Server server;
  // Only the session id differs from a working set of options, so the error can come from nothing
  // but the session lookup. Server mode is needed here, because Rest would not ask for the list.
  StartupOptions options = server.options(StartupMode::Server);
  options.sessionId = L"s-nobody-knows";
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.connectToBackend();
  try {
    session.retrieveInfo();
    FAIL();
  } catch (const ServiceException& e) {
    EXPECT_EQ(e.getErrorCode(), 1200);
    EXPECT_STREQ(e.what(), "Application startup error/Cannot find any sessions [error 1200].");
  }
  // The session list comes first, so its failure has to end retrieveInfo() before any run details
  // are requested.
  for (const std::string& call : server.calls()) EXPECT_EQ(call.find("GetRunDetails"), std::string::npos);
}

TEST(VelmoKyrSession, AFailingCallIsLoggedAndRethrown) {
  kyrtest::LogCapture log;
  Server server;
  // The fault hits the first GetLimits with code 403 and is then used up. In Rest mode
  // GetRunDetails has already succeeded by then, so the failure falls in the middle of the
  // sequence.
  server.standIn.control({{"fault", {{"service", kPublishing}, {"method", "GetLimits"}, {"kind", "error"},
                                     {"code", 403}, {"times", 1}}}});
  VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
  session.connectToBackend();
  // The caller still gets the service's own exception type; the log line adds which model and
  // version the call was for.
  EXPECT_THROW(session.retrieveInfo(), DORVI::UserException);
  EXPECT_TRUE(log.contains("error while getting limits for model.name='demo' model.version='1.0'"));
}

TEST(VelmoKyrSession, ALogonTokenWinsOverATicket) {
  kyrtest::LogCapture log;
  Server server;
  StartupOptions options = server.options(StartupMode::Rest);
  // The options already carry alice's ticket, so both kinds of logon are present and the session
  // has to choose.
  options.logonToken = L"alice-user-token";
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  const nlohmann::json call = server.lastCall("GetTicketByToken");
  // Without a GetTicketByToken call lastCall() returns null, and indexing that would throw instead
  // of failing with a clear message.
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["arguments"]["dnsName"], "kyr.example");
  EXPECT_TRUE(log.contains("Retrieved ticket by token from cmd-line; "));
  // The log may say where the ticket came from, but the token itself must not appear in it. The
  // ticket hash is held to the same rule in the next test.
  EXPECT_FALSE(log.contains("alice-user-token"));
  EXPECT_EQ(session.currentTicket().user.username, L"alice");
}

TEST(VelmoKyrSession, TheTicketOfTheCommandLineIsDecodedAndAnUndecodableOneFails) {
  kyrtest::LogCapture log;
  Server server;
  VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
  session.connectToBackend();
  // obtainTicket() is called directly, without retrieveInfo(), so the decoding is tested apart
  // from the information calls.
  session.obtainTicket();
  EXPECT_EQ(session.currentTicket().ticketHash, server.alice.ticketHash);
  EXPECT_TRUE(log.contains("Retrieved ticket directly from cmd-line; kyr.example/ROOT/alice"));
  EXPECT_FALSE(log.contains(KYRCommon::wideStringToUtf8(server.alice.ticketHash)));
  StartupOptions broken = server.options(StartupMode::Rest);
  // The text is valid base64, so the failure has to come from the decoded bytes, which are not the
  // JSON that ticketText() writes.
  broken.ticket = L"bm90IGEgdGlja2V0";  // "not a ticket"
  VelmoKyrSession other(broken, nullptr, kNoPause);
  other.connectToBackend();
  EXPECT_ANY_THROW(other.obtainTicket());
}

// Even "false" counts as cloud here, because the session looks only at whether the value is empty.
// cloudVersionOverride() reads the same variable but wants exactly "true", so with "1" the session
// is in the cloud and the version override stays off.
TEST(VelmoKyrSession, TheCloudIsAnyNonEmptyValue) {
  Server server;
  const struct {
    const char* value;
    bool cloud;
  } cases[] = {{"false", true}, {"1", true}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    // A null value unsets the variable, while "" sets it to an empty text. Both have to end as
    // on-premise.
    if (c.value) setenv("RUNNING_IN_CLOUD", c.value, 1); else unsetenv("RUNNING_IN_CLOUD");
    VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
    session.connectToBackend();
    EXPECT_EQ(session.cloud(), c.cloud);
    EXPECT_TRUE(log.contains(c.cloud ? "running in cloud environment" : "running in on-premise environment"));
  }
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // run afterwards.
  unsetenv("RUNNING_IN_CLOUD");
}

TEST(VelmoKyrSession, AnUnreachableEndpointFailsOnlyAtTheFirstCall) {
  StartupOptions options;
  options.endpoint = L"tcp://127.0.0.1:1";
  options.startupMode = StartupMode::Rest;
  options.logonToken = L"t";
  VelmoKyrSession session(options, nullptr, kNoPause);
  // This has to return normally although nothing is expected to listen on that port; the failure
  // shows in retrieveInfo().
  session.connectToBackend();
  EXPECT_ANY_THROW(session.retrieveInfo());
}

TEST(VelmoKyrSession, TheTemporaryFolderIsCreatedInTheModelFolderAndRemovedAtTheEnd) {
  Server server;
  kyrtest::TempDir dir;
  const std::string model = dir.path() + "/MODELS/stored-planner";
  std::string made;
  {
    // The inner block ends the session's life before the final checks, because the destructor is
    // what removes the folder. The path is kept outside the block so that it can still be looked
    // up.
    kyrtest::LogCapture log;
    StartupOptions options = server.options(StartupMode::Rest);
    options.ioSessionId = L"abc";
    VelmoKyrSession session(options, nullptr, kNoPause);
    session.setModelFolder(wide(model));
    // Setting the model folder is enough for this step; neither a connection nor retrieveInfo()
    // has to come first.
    session.createTemporaryFolder();
    made = KYRCommon::wideStringToUtf8(session.tempFolder());
    EXPECT_EQ(made, model + "/KYRTemp-abc");
    EXPECT_TRUE(std::filesystem::is_directory(made));
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  // The test never creates the model folder, so it came into being along with the temporary one.
  // The clean-up takes only the temporary folder and leaves its parent.
  EXPECT_TRUE(std::filesystem::exists(model));
}

TEST(VelmoKyrSession, AHostileIoSessionIdIsRefusedBeforeAnythingIsCreated) {
  Server server;
  kyrtest::TempDir dir;
  const std::string model = dir.path() + "/W/MODELS/1";
  StartupOptions options = server.options(StartupMode::Rest);
  // Appended to "KYRTemp-" this id would give "KYRTemp-../../x", a path of several parts instead
  // of one folder name.
  options.ioSessionId = L"../../x";
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.setModelFolder(wide(model));
  EXPECT_THROW(session.createTemporaryFolder(), std::runtime_error);
  // The check looks at the topmost missing folder, so even a partly created path would be noticed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/W"));
  EXPECT_TRUE(session.tempFolder().empty());
}

TEST(VelmoKyrSession, StatesGoWithTheTicketTheRefreshThreadKeepsRenewing) {
  Server server;
  VelmoKyrSession session(server.options(StartupMode::Server), nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  const KYRTicket first = session.currentTicket();
  std::atomic<int> renewals{0};
  std::thread refresher([&] {
    // The road's refresh thread: renews under the lock, three times (within the fixture's renewal budget),
    // whether or not the states below are all sent before this thread first runs on a busy machine.
    while (renewals.load() < 3) {
      {
        // refreshTicket() runs with the session's refresh mutex held. The lock ends with the inner
        // block, before the sleep, so the states sent meanwhile are not held up by the pause.
        std::lock_guard<std::mutex> hold(session.refreshMutex());
        if (session.hasTicketHash()) session.refreshTicket();
      }
      ++renewals;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // A renewal retires the ticket it renews: a state whose copy was taken just before may be refused, but
  // every state goes with a whole ticket that was current when it was copied.
  for (int i = 0; i < 6; ++i) {
    try {
      session.setCurrentState(i % 2 == 0 ? SessionState::Running : SessionState::Closing,
                              i % 2 == 0 ? L"StartedNewTask" : L"FinishedAllTasks");
    } catch (const DORVI::UserException& e) {
      // Code 200 is the one refusal a retired ticket may cause; another code would be a real
      // error.
      EXPECT_EQ(e.getErrorCode(), 200);
    }
  }
  // After the join nobody renews any more. The state sent next must therefore be accepted, and its
  // ticket must be the one currentTicket() returns.
  refresher.join();
  session.setCurrentState(SessionState::Closing, L"FinishedAllTasks");
  const KYRTicket last = session.currentTicket();
  EXPECT_NE(last.ticketHash, first.ticketHash);
  int states = 0;
  for (const nlohmann::json& entry : server.standIn.journal().entries()) states += entry["method"] == "SetCurrentState";
  // Six states from the loop and one after the join. Refused ones count too, since the journal
  // records them with their outcome.
  EXPECT_EQ(states, 7);
  EXPECT_EQ(server.lastCall("SetCurrentState")["outcome"], "ok");
  // The journal holds a fingerprint in place of the ticket hash, so the expected hash goes through
  // the same function before the comparison.
  EXPECT_EQ(server.lastCall("SetCurrentState")["ticket"], kyrstandin::ticketFingerprint(last.ticketHash));
  // 5 is the number Closing is sent as; Running is sent as 4 and the start of a run mode as 3.
  EXPECT_EQ(server.lastCall("SetCurrentState")["arguments"]["state"], 5);
}


// The fixture's worker: its workspace and the folder of the project's client library.
kyrstandin::Options workerOptions(const std::string& workspace, const std::string& projectDllPath) {
  kyrstandin::Options options = standInOptions();
  options.seed["worker"] = {{"workspace", workspace}, {"projectDllPath", projectDllPath}};
  options.seed["velmoReleases"] = kyrstandin::readSeed(standintest::testData("admin.json"))["velmoReleases"];
  return options;
}

// The states in the order they arrived, each with its message, so that one comparison checks
// numbers, texts, order and the absence of extras.
std::vector<std::pair<int, std::string>> states(Server& server) {
  std::vector<std::pair<int, std::string>> seen;
  for (const nlohmann::json& entry : server.standIn.journal().entries())
    if (entry["method"] == "SetCurrentState")
      seen.emplace_back(entry["arguments"]["state"].get<int>(), entry["arguments"]["message"].get<std::string>());
  return seen;
}

// The client library is looked for in the project's library folder only; what is missing there is the
// session's start-up error 1200.
TEST(RunModes, AClientLibraryMissingOrWithoutItsExportIsStartupError1200) {
  kyrtest::TempDir dir;
  const std::filesystem::path empty = dir.file("empty");
  const std::filesystem::path foreign = dir.file("foreign");
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(foreign);
  // A loadable library that is not the client library.
  std::filesystem::create_symlink(velmotest::standInEngine("v314"), foreign / "VelmoKyrClient.dll");
  const struct {
    std::filesystem::path folder;
    std::string detail;
  } rows[] = {
      {empty, "Cannot load 'VelmoKyrClient.dll' using alternate search path '" + empty.string() + "'"},
      {foreign, "KYRSession_SetSynchronizationCallback not found in VelmoKyrClient"},
  };
  for (const auto& row : rows) {
    // The folder reaches the session as the worker's projectDllPath, which is why retrieveInfo()
    // has to run before setupSynchronizer().
    Server server(workerOptions(dir.path(), row.folder.string()));
    VelmoKyrSession session(server.options(StartupMode::Server), nullptr, kNoPause);
    session.connectToBackend();
    session.retrieveInfo();
    try {
      session.setupSynchronizer();
      // ADD_FAILURE() records the failure and goes on, so the checks below and the other row still
      // run.
      ADD_FAILURE() << row.detail;
    } catch (const ServiceException& e) {
      EXPECT_EQ(e.getErrorCode(), 1200);
      EXPECT_EQ(std::string(e.what()), "Application startup error/" + row.detail + " [error 1200].");
    }
    // A failed set-up must not leave a callback behind that no library knows of.
    EXPECT_EQ(session.synchronizationCallback(), nullptr);
  }
}

TEST(RunModes, TheOverrideFolderIsUsedAndBecomesTheProjectsLibraryFolder) {
  kyrtest::TempDir dir;
  const std::filesystem::path library = dir.file("override");
  std::filesystem::create_directories(library);
  std::filesystem::create_symlink(KYR_CLIENT_LIBRARY, library / "VelmoKyrClient.dll");
  // The worker's own library folder does not exist, so the set-up can succeed only through the
  // override.
  Server server(workerOptions(dir.path(), dir.file("nowhere")));
  StartupOptions options = server.options(StartupMode::Server);
  options.overrideProjectDllPath = wide(library.string());
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  session.setupSynchronizer();
  EXPECT_NE(session.synchronizationCallback(), nullptr);
  EXPECT_EQ(session.workerSetup().projectDllPath, wide(library.string()));
  // The library calls the registered object: the end of the work reaches the session manager.
  Common::DynamicLib client(KYR_CLIENT_LIBRARY);
  client.function<int (*)()>("KYRT_FinishSession")();
  EXPECT_EQ(states(server), (std::vector<std::pair<int, std::string>>{{5, "FinishedAllTasks"}}));
  session.dropSynchronizationCallback();
  // Once the callback is dropped the library has nobody to tell, so the same call adds no state
  // and the count stays at one.
  client.function<int (*)()>("KYRT_FinishSession")();
  EXPECT_EQ(states(server).size(), 1u);
}

// Verify mode opens nothing: it tells the platform whether the application has a web UI.
TEST(RunModes, VerifyTellsWhetherTheApplicationHasAWebUI) {
  const struct {
    const char* folder;
    const char* value;
  } rows[] = {{"MainProject/WebUI", "true"}, {"WebUI", "true"}, {"Other", "false"}};
  // A WebUI folder counts either directly in the model folder or below MainProject; the third row
  // shows that some other folder does not.
  for (const auto& row : rows) {
    kyrtest::TempDir dir;
    const std::filesystem::path model = std::filesystem::path(dir.path()) / "MODELS" / "stored-demo";
    std::filesystem::create_directories(model / row.folder);
    std::ofstream(model / "_VELMOpackInfo") << "Version:1\nMainFolder:\n";
    Server server(workerOptions(dir.path(), dir.file("lib")));
    VelmoKyrSession session(server.options(StartupMode::Verify), nullptr, kNoPause);
    session.connectToBackend();
    session.retrieveInfo();
    EXPECT_EQ(session.runVerifySession(), SessionFinishedState::Finished);
    // Verify reports its start and nothing else: neither a running nor a closing state may follow.
    EXPECT_EQ(states(server), (std::vector<std::pair<int, std::string>>{{3, "runVerifySession"}}));
    const nlohmann::json update = server.lastCall("UpdateProjectInfo");
    ASSERT_FALSE(update.is_null()) << row.folder;
    // isWebUI has to be the last attribute sent; those before it are not checked.
    EXPECT_EQ(update["arguments"]["attributes"].back(), (nlohmann::json{{"key", "isWebUI"}, {"value", row.value}}))
        << row.folder;
    EXPECT_EQ(update["arguments"]["project"]["name"], "demo");
  }
}

// The stand-in engine hosted in this process with a project open whose procedures succeed.
struct HostedProject {
  // Each step needs the one before, so it stops at the first failure and defines the procedures
  // only with the library loaded and the project open. Callers assert on the result.
  bool open(const std::vector<std::string>& procedures) {
    engine.reset();
    if (!velmo->loadVelmoDLL(velmotest::standInFolder("v314").c_str())) return false;
    if (velmo->OpenProject(L"/w/MODELS/1/main.vpj") != 0) return false;
    for (const std::string& name : procedures) engine.defineProcedure(name.c_str(), wide(name).c_str(), {}, 1);
    return true;
  }
  // Declared before velmo, so it is destroyed after it and outlives the session object.
  velmotest::StandInEngine engine{velmotest::standInEngine("v314")};
  Common::SmartPtr<VelmoSession> velmo{new VelmoSession(L"s-known")};
};

// The REST handler is run again while it asks for it, four runs at most; its other errors end the session
// normally.
TEST(RunModes, TheRestHandlerRunsAgainOnItsRetryAnswerFourTimesAtMost) {
  // 189 is the answer that asks for another run. Five of them give four runs and Errors, the fifth
  // being left unused. Two followed by 0 give three runs and Finished. 7 is an error without a
  // retry, so it ends after one run, still as Finished.
  const struct {
    std::vector<std::int32_t> outcomes;
    int runs;
    SessionFinishedState result;
  } rows[] = {
      {{189, 189, 189, 189, 189}, 4, SessionFinishedState::Errors},
      {{189, 189, 0}, 3, SessionFinishedState::Finished},
      {{}, 1, SessionFinishedState::Finished},
      {{7}, 1, SessionFinishedState::Finished},
  };
  for (const auto& row : rows) {
    HostedProject project;
    velmotest::StandInEngine& engine = project.engine;
    const Common::SmartPtr<VelmoSession>& velmo = project.velmo;
    ASSERT_TRUE(project.open({"kyr::KYRWorkerInitialization", "plexa::api::RESTServiceHandler"}));
    auto outcomes = reinterpret_cast<void (*)(const char*, const std::int32_t*, int)>(
        engine.symbol("StandIn_SetProcedureOutcomes"));
    // The symbol is looked up by name and cast, so it is checked before the call through it.
    ASSERT_NE(outcomes, nullptr);
    outcomes("plexa::api::RESTServiceHandler", row.outcomes.data(), static_cast<int>(row.outcomes.size()));
    Server server;
    VelmoKyrSession session(server.options(StartupMode::Rest), velmo.get(), kNoPause);
    session.connectToBackend();
    session.retrieveInfo();
    EXPECT_EQ(session.runRESTSession(), row.result);
    // The initialisation stands outside the retry loop: it runs once, however often the handler is
    // repeated.
    EXPECT_EQ(engine.procedureRuns("kyr::KYRWorkerInitialization"), 1);
    EXPECT_EQ(engine.procedureRuns("plexa::api::RESTServiceHandler"), row.runs);
    // The start is reported once per session, not once per run of the handler.
    EXPECT_EQ(states(server), (std::vector<std::pair<int, std::string>>{{3, "runRESTSession"}}));
    velmo->CloseProject();
  }
}

// Server mode: the worker initialisation starts the work through the client library; only a finished
// wait runs the finalisation.
TEST(RunModes, ServerModeFinalisesOnlyWhenTheTasksFinished) {
  // Both rounds start a task; only the first ends the session, so the second shows what happens
  // when the wait runs out.
  for (const bool finish : {true, false}) {
    kyrtest::TempDir dir;
    const std::filesystem::path library = dir.file("lib");
    std::filesystem::create_directories(library);
    std::filesystem::create_symlink(KYR_CLIENT_LIBRARY, library / "VelmoKyrClient.dll");
    HostedProject project;
    velmotest::StandInEngine& engine = project.engine;
    const Common::SmartPtr<VelmoSession>& velmo = project.velmo;
    ASSERT_TRUE(project.open({"kyr::KYRWorkerInitialization", "kyr::KYRWorkerFinalization"}));
    Server server(workerOptions(dir.path(), library.string()));
    VelmoKyrSession::Settings settings(std::chrono::milliseconds(0));
    // The unfinished round has to wait these times out. At 200 ms each it stays far below the
    // eight seconds allowed further down.
    settings.synchronization = {std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
    VelmoKyrSession session(server.options(StartupMode::Server), velmo.get(), settings);
    session.connectToBackend();
    session.retrieveInfo();
    // The hook is a plain function pointer with a context pointer, so the lambda cannot capture
    // and gets its data through this struct. It lives on the stack and must last until
    // runServerSession() returns.
    struct Hook {
      VelmoKyrSession* session;
      bool finish;
    } hook{&session, finish};
    // The model's worker initialisation: a task starts, and the model ends the session through the library.
    auto body = [](void* context, std::int32_t) -> std::int32_t {
      auto* h = static_cast<Hook*>(context);
      // The callback already has to exist here, so runServerSession() must set up the synchroniser
      // before it runs the worker initialisation.
      h->session->synchronizationCallback()->StartedNewTask(300);
      if (h->finish) Common::DynamicLib(KYR_CLIENT_LIBRARY).function<int (*)()>("KYRT_FinishSession")();
      return 1;
    };
    auto setHook = reinterpret_cast<int (*)(const char*, std::int32_t (*)(void*, std::int32_t), void*)>(
        engine.symbol("StandIn_SetProcedureHook"));
    ASSERT_EQ(setHook("kyr::KYRWorkerInitialization", body, &hook), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.runServerSession(), finish ? SessionFinishedState::Finished : SessionFinishedState::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // After a timeout the finalisation must not run, since the started task never reported its
    // end.
    EXPECT_EQ(engine.procedureRuns("kyr::KYRWorkerFinalization"), finish ? 1 : 0);
    // The start of the mode comes first, then the task started inside the initialisation. State 5
    // follows only when the library reported the finish, so a timeout sends no closing state of
    // its own.
    std::vector<std::pair<int, std::string>> expected{{3, "runServerSession"}, {4, "StartedNewTask"}};
    if (finish) expected.emplace_back(5, "FinishedAllTasks");
    EXPECT_EQ(states(server), expected);
    velmo->CloseProject();
  }
}

}  // namespace
