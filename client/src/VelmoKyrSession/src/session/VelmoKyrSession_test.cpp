// The session object against the stand-in KYR server (in-process): the connection, the ticket, the
// information calls per start-up mode and the states with the ticket the refresh thread renews.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "StandInTestSupport.h"
#include "session/VelmoKyrSession.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

namespace {

using velmokyr::authentication::KYRTicket;

// The fixture's users and sessions, with the applications the publishing service knows.
kyrstandin::Options standInOptions() {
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
    client.core->storeRecord(&alice, bytes, "json");
    std::string text;
    KYRCommon::base64Encode(bytes.data(), bytes.size(), text);
    return wide(text);
  }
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
    nlohmann::json found;
    for (const nlohmann::json& entry : standIn.journal().entries())
      if (entry["method"] == method) found = entry;
    return found;
  }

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
  for (const Case c : {Case{StartupMode::Server, true}, Case{StartupMode::Verify, true}, Case{StartupMode::WebUI, false},
                       Case{StartupMode::Rest, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const size_t before = server.calls().size();
    VelmoKyrSession session(server.options(c.mode), nullptr, kNoPause);
    EXPECT_EQ(session.velmoVersion().text(), "4.0.0.0");
    session.connectToBackend();
    EXPECT_EQ(server.calls().size(), before);
    session.retrieveInfo();
    std::vector<std::string> calls = server.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    // Lookups by name of each service come first; the calls themselves in this order.
    std::vector<std::string> made;
    for (const std::string& call : calls)
      if (call.find("getVersion") == std::string::npos) made.push_back(call);
    std::vector<std::string> expected;
    if (c.sessionList) expected.push_back(kSessions + ".RetrieveSessionList");
    for (const char* m : {"GetRunDetails", "GetLimits", "GetClientRunDetails", "GetKyrVersion"})
      expected.push_back(kPublishing + "." + m);
    EXPECT_EQ(made, expected);
    EXPECT_EQ(server.lastCall("GetLimits")["arguments"]["sessionType"], static_cast<int>(c.mode));
    EXPECT_EQ(server.lastCall("GetKyrVersion")["arguments"]["dnsName"], "kyr.example");
    EXPECT_EQ(session.project().name, L"demo");
    EXPECT_EQ(session.project().version, L"1.0");
    EXPECT_EQ(session.session().sessionID.empty(), !c.sessionList);
    EXPECT_TRUE(session.project().serviceName.empty());
    EXPECT_EQ(session.velmoVersion().text(), "24.0.0.0");
    EXPECT_EQ(session.platformVersion().majorVersion, 4);
    EXPECT_EQ(session.platformVersion().clientLibraryVersion, L"4.2.0.1");
  }
}

TEST(VelmoKyrSession, AnApplicationWhoseStoredIdIsNoFolderNameIsRefused) {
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
    EXPECT_TRUE(session.modelFolder().empty());
  }
}

TEST(VelmoKyrSession, TheModelFolderIsTheWorkspacesModelsFolderOfTheStoredId) {
  Server server;
  VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  EXPECT_EQ(session.modelFolder(), session.workerSetup().workspace + L"/MODELS/stored-demo");
}

TEST(VelmoKyrSession, AnUnknownSessionIsApplicationStartupError1200) {
  Server server;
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
  for (const std::string& call : server.calls()) EXPECT_EQ(call.find("GetRunDetails"), std::string::npos);
}

TEST(VelmoKyrSession, AFailingCallIsLoggedAndRethrown) {
  kyrtest::LogCapture log;
  Server server;
  server.standIn.control({{"fault", {{"service", kPublishing}, {"method", "GetLimits"}, {"kind", "error"},
                                     {"code", 403}, {"times", 1}}}});
  VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
  session.connectToBackend();
  EXPECT_THROW(session.retrieveInfo(), DORVI::UserException);
  EXPECT_TRUE(log.contains("error while getting limits for model.name='demo' model.version='1.0'"));
}

TEST(VelmoKyrSession, ALogonTokenWinsOverATicket) {
  kyrtest::LogCapture log;
  Server server;
  StartupOptions options = server.options(StartupMode::Rest);
  options.logonToken = L"alice-user-token";
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  const nlohmann::json call = server.lastCall("GetTicketByToken");
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["arguments"]["dnsName"], "kyr.example");
  EXPECT_TRUE(log.contains("Retrieved ticket by token from cmd-line; "));
  EXPECT_FALSE(log.contains("alice-user-token"));
  EXPECT_EQ(session.currentTicket().user.username, L"alice");
}

TEST(VelmoKyrSession, TheTicketOfTheCommandLineIsDecodedAndAnUndecodableOneFails) {
  kyrtest::LogCapture log;
  Server server;
  VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
  session.connectToBackend();
  session.obtainTicket();
  EXPECT_EQ(session.currentTicket().ticketHash, server.alice.ticketHash);
  EXPECT_TRUE(log.contains("Retrieved ticket directly from cmd-line; kyr.example/ROOT/alice"));
  EXPECT_FALSE(log.contains(KYRCommon::wideStringToUtf8(server.alice.ticketHash)));
  StartupOptions broken = server.options(StartupMode::Rest);
  broken.ticket = L"bm90IGEgdGlja2V0";  // "not a ticket"
  VelmoKyrSession other(broken, nullptr, kNoPause);
  other.connectToBackend();
  EXPECT_ANY_THROW(other.obtainTicket());
}

TEST(VelmoKyrSession, TheCloudIsAnyNonEmptyValue) {
  Server server;
  const struct {
    const char* value;
    bool cloud;
  } cases[] = {{"false", true}, {"1", true}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    if (c.value) setenv("RUNNING_IN_CLOUD", c.value, 1); else unsetenv("RUNNING_IN_CLOUD");
    VelmoKyrSession session(server.options(StartupMode::Rest), nullptr, kNoPause);
    session.connectToBackend();
    EXPECT_EQ(session.cloud(), c.cloud);
    EXPECT_TRUE(log.contains(c.cloud ? "running in cloud environment" : "running in on-premise environment"));
  }
  unsetenv("RUNNING_IN_CLOUD");
}

TEST(VelmoKyrSession, AnUnreachableEndpointFailsOnlyAtTheFirstCall) {
  StartupOptions options;
  options.endpoint = L"tcp://127.0.0.1:1";
  options.startupMode = StartupMode::Rest;
  options.logonToken = L"t";
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.connectToBackend();
  EXPECT_ANY_THROW(session.retrieveInfo());
}

TEST(VelmoKyrSession, TheTemporaryFolderIsCreatedInTheModelFolderAndRemovedAtTheEnd) {
  Server server;
  kyrtest::TempDir dir;
  const std::string model = dir.path() + "/MODELS/stored-planner";
  std::string made;
  {
    kyrtest::LogCapture log;
    StartupOptions options = server.options(StartupMode::Rest);
    options.ioSessionId = L"abc";
    VelmoKyrSession session(options, nullptr, kNoPause);
    session.setModelFolder(wide(model));
    session.createTemporaryFolder();
    made = KYRCommon::wideStringToUtf8(session.tempFolder());
    EXPECT_EQ(made, model + "/KYRTemp-abc");
    EXPECT_TRUE(std::filesystem::is_directory(made));
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::exists(model));
}

TEST(VelmoKyrSession, AHostileIoSessionIdIsRefusedBeforeAnythingIsCreated) {
  Server server;
  kyrtest::TempDir dir;
  const std::string model = dir.path() + "/W/MODELS/1";
  StartupOptions options = server.options(StartupMode::Rest);
  options.ioSessionId = L"../../x";
  VelmoKyrSession session(options, nullptr, kNoPause);
  session.setModelFolder(wide(model));
  EXPECT_THROW(session.createTemporaryFolder(), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/W"));
  EXPECT_TRUE(session.tempFolder().empty());
}

TEST(VelmoKyrSession, StatesGoWithTheTicketTheRefreshThreadKeepsRenewing) {
  Server server;
  VelmoKyrSession session(server.options(StartupMode::Server), nullptr, kNoPause);
  session.connectToBackend();
  session.retrieveInfo();
  const KYRTicket first = session.currentTicket();
  std::atomic<bool> stop{false};
  std::atomic<int> renewals{0};
  std::thread refresher([&] {
    // The road's refresh thread: renews under the lock, as often as the fixture's renewal budget allows.
    while (!stop.load() && renewals.load() < 3) {
      {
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
      EXPECT_EQ(e.getErrorCode(), 200);
    }
  }
  stop = true;
  refresher.join();
  session.setCurrentState(SessionState::Closing, L"FinishedAllTasks");
  const KYRTicket last = session.currentTicket();
  EXPECT_NE(last.ticketHash, first.ticketHash);
  int states = 0;
  for (const nlohmann::json& entry : server.standIn.journal().entries()) states += entry["method"] == "SetCurrentState";
  EXPECT_EQ(states, 7);
  EXPECT_EQ(server.lastCall("SetCurrentState")["outcome"], "ok");
  EXPECT_EQ(server.lastCall("SetCurrentState")["ticket"], kyrstandin::ticketFingerprint(last.ticketHash));
  EXPECT_EQ(server.lastCall("SetCurrentState")["arguments"]["state"], 5);
}

}  // namespace
