#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "Services.h"
#include "StandInTestSupport.h"
#include "testing/LogCapture.h"

namespace {

using namespace standintest;
using velmokyr::storage::FileRetrieverSkeleton;
using velmokyr::storage::IFileRetriever;

const wchar_t kPassword[] = L"correct horse";

KYRTicket signIn(IKYRAuthenticationService& service) {
  return service.Login(L"kyr.example", L"ROOT", L"alice", kPassword);
}

std::vector<nlohmann::json> callsOf(kyrstandin::StandIn& standIn, const std::string& method) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : standIn.journal().entries()) {
    if (entry["method"] == method) out.push_back(entry);
  }
  return out;
}

struct SignInCase {
  const char* name;
  const wchar_t* environment;
  const wchar_t* username;
  const wchar_t* password;
  int32_t entity;  // 0: refused
};

void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class SignIn : public ::testing::TestWithParam<SignInCase> {};

// A right password gives a ticket of the seeded user; anything else is refused alike, whether the password,
// the user or the environment is wrong.
TEST_P(SignIn, RightPasswordGivesTicketAnythingElseIsRefused) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri());
  auto service = client.authentication();
  ASSERT_TRUE(service);
  const SignInCase& c = GetParam();
  if (c.entity == 0) {
    EXPECT_EQ(userErrorOf([&] { service->Login(L"kyr.example", c.environment, c.username, c.password); }),
              kyrstandin::State::kSignInRefused);
  } else {
    const KYRTicket ticket = service->Login(L"kyr.example", c.environment, c.username, c.password);
    EXPECT_EQ(ticket.user.entity, c.entity);
    EXPECT_EQ(ticket.user.username, c.username);
    EXPECT_EQ(ticket.dnsName, L"kyr.example");
    EXPECT_EQ(ticket.ticketHash.size(), 48u);
    EXPECT_GT(ticket.expiration, std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count());
  }
  // The password never reaches the journal.
  const auto logins = callsOf(standIn, "Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["arguments"]["password"], "****");
  EXPECT_EQ(logins[0]["outcome"], c.entity == 0 ? "error 1" : "ok");
  for (const auto& entry : standIn.journal().entries()) {
    EXPECT_EQ(entry.dump().find("horse"), std::string::npos);
    EXPECT_EQ(entry.dump().find("p\u00e4ss"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignIn,
    ::testing::Values(SignInCase{"right", L"ROOT", L"alice", kPassword, 42},
                      SignInCase{"wide", L"ROOT", L"b\u00f6b", L"p\u00e4ss", 43},
                      SignInCase{"wrongPassword", L"ROOT", L"alice", L"correct hors", 0},
                      SignInCase{"longerPassword", L"ROOT", L"alice", L"correct horse ", 0},
                      SignInCase{"emptyPassword", L"ROOT", L"alice", L"", 0},
                      SignInCase{"otherUsersPassword", L"ROOT", L"alice", L"p\u00e4ss", 0},
                      SignInCase{"unknownUser", L"ROOT", L"mallory", kPassword, 0},
                      SignInCase{"otherEnvironment", L"OTHER", L"alice", kPassword, 0}),
    [](const ::testing::TestParamInfo<SignInCase>& info) { return std::string(info.param.name); });

// A renewed ticket has a new hash and a later sequence; the old hash stops being accepted; seeded tickets
// renew until their renewals run out, and an expired one does not renew.
TEST(StandIn, RenewalReplacesTheTicket) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri());
  auto service = client.authentication();
  const KYRTicket first = signIn(*service);
  const KYRTicket renewed = service->RefreshTicket(first);
  EXPECT_NE(renewed.ticketHash, first.ticketHash);
  EXPECT_EQ(renewed.sequenceNumber, first.sequenceNumber + 1);
  EXPECT_EQ(renewed.user.entity, 42);
  EXPECT_GE(renewed.expiration, first.expiration);
  EXPECT_FALSE(service->IsMFAEnabled(renewed));
  EXPECT_EQ(userErrorOf([&] { service->IsMFAEnabled(first); }), kyrstandin::State::kTicketRefused);
  EXPECT_EQ(userErrorOf([&] { service->RefreshTicket(first); }), kyrstandin::State::kTicketRefused);
  EXPECT_EQ(standIn.renewals(), 1u);

  KYRTicket seeded;
  seeded.ticketHash = L"seeded-live";
  const KYRTicket once = service->RefreshTicket(seeded);
  EXPECT_EQ(once.user.username, L"alice");
  EXPECT_EQ(userErrorOf([&] { service->RefreshTicket(once); }), kyrstandin::State::kTicketRefused);
  KYRTicket expired;
  expired.ticketHash = L"seeded-expired";
  EXPECT_EQ(userErrorOf([&] { service->RefreshTicket(expired); }), kyrstandin::State::kTicketRefused);

  // The journal names tickets by fingerprint only.
  const auto refreshes = callsOf(standIn, "RefreshTicket");
  ASSERT_EQ(refreshes.size(), 5u);
  EXPECT_EQ(refreshes[0]["ticket"], kyrstandin::ticketFingerprint(first.ticketHash));
  EXPECT_EQ(refreshes[0]["outcome"], "ok");
  EXPECT_EQ(refreshes[1]["outcome"], "error 200");
  for (const auto& entry : standIn.journal().entries()) {
    EXPECT_EQ(entry.dump().find(std::string(first.ticketHash.begin(), first.ticketHash.end())), std::string::npos);
  }
}

// 5 MiB put from the client's retriever come back byte for byte, through another connection too, and the
// journal shows each call with the ticket used.
TEST(StandIn, FiveMebibytesPutAndGotBackByteIdentical) {
  kyrstandin::StandIn standIn(fixtureOptions());
  std::string content(5u << 20, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  std::wstring versionId;
  KYRTicket ticket;
  {
    Client client(standIn.uri());
    ticket = signIn(*client.authentication());
    auto storage = client.storage();
    ASSERT_TRUE(storage);
    Common::SmartPtr<MemoryRetriever> upload(new MemoryRetriever(content));
    client.core->activate(upload.get(), __FILE__, __LINE__);
    versionId = storage->PutObjectVersion(ticket, {L"projects", L"demo"}, L"model", L"model.bin", {}, upload.get());
    EXPECT_FALSE(versionId.empty());
    EXPECT_EQ(userErrorOf([&] {
                storage->PutObjectVersion(ticket, {L"nowhere"}, L"model", L"model.bin", {}, upload.get());
              }),
              404);
    client.core->deactivate(upload.get());
  }
  Client other(standIn.uri());
  auto storage = other.storage();
  EXPECT_EQ(storage->ListVersions(ticket, {L"projects", L"demo"}, L"model", 10, 0),
            std::vector<std::wstring>{versionId});
  Common::SmartPtr<IFileRetriever> download = storage->GetObjectVersion(ticket, versionId.c_str());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->GetName(), L"model.bin");
  const std::string back = pull(*download);
  EXPECT_EQ(back.size(), content.size());
  EXPECT_TRUE(back == content);
  EXPECT_FALSE(storage->GetObjectVersion(ticket, L"v999"));
  EXPECT_EQ(userErrorOf([&] { storage->GetObjectVersion(KYRTicket(), versionId.c_str()); }),
            kyrstandin::State::kTicketRefused);

  const auto puts = callsOf(standIn, "PutObjectVersion");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["service"], "KYRStorageService");
  EXPECT_EQ(puts[0]["ticket"], kyrstandin::ticketFingerprint(ticket.ticketHash));
  EXPECT_EQ(puts[0]["arguments"]["size"], 5 << 20);
  EXPECT_EQ(puts[0]["arguments"]["path"], nlohmann::json({"projects", "demo"}));
  EXPECT_EQ(puts[1]["outcome"], "error 404");
  // Every chunk the client pulled is a call of the stand-in's retriever.
  EXPECT_EQ(callsOf(standIn, "NextBytes").size(), (5u << 20) / kyrstandin::RetrieverServed::kChunkBytes + 1);
  EXPECT_EQ(callsOf(standIn, "Close").size(), 1u);
  for (const auto& entry : standIn.journal().entries()) EXPECT_TRUE(entry.contains("telemetry"));
}

struct FaultCase {
  const char* name;
  const char* spec;
  // What the next three calls of Login see: "ok", "error <code>", "lost" (the connection), "timeout".
  std::vector<std::string> seen;
  std::vector<std::string> journaled;
  // The first call's time-out; the later ones have room to spare, so that a loaded machine does not turn
  // their answers into time-outs.
  long firstTimeOutMs = 10000;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string outcomeOf(Client& client) {
  try {
    auto service = client.authentication();
    if (!service) return "unbound";
    signIn(*service);
    return "ok";
  } catch (const DORVI::UserException& e) {
    return "error " + std::to_string(e.getErrorCode());
  } catch (const DORVI::TimeOutException&) {
    return "timeout";
  } catch (const DORVI::Exception&) {
    return "lost";
  }
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

// Each fault changes what the client sees for as many calls as it was set for, then calls are answered as
// before; the journal notes what the stand-in did.
TEST_P(Faults, ChangeWhatTheClientSees) {
  kyrstandin::StandIn standIn(fixtureOptions());
  const FaultCase& c = GetParam();
  nlohmann::json spec = nlohmann::json::parse(c.spec);
  spec["service"] = "KYRAuthenticationService";
  spec["method"] = "Login";
  ASSERT_EQ(standIn.control({{"fault", spec}}), nlohmann::json({{"ok", true}}));
  std::vector<std::string> seen;
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < 3; ++k) {
    // A fresh client each time: a dropped connection is not reused.
    Client client(standIn.uri(), k == 0 ? c.firstTimeOutMs : 10000);
    seen.push_back(outcomeOf(client));
  }
  EXPECT_EQ(seen, c.seen);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A late answer is journaled once the stand-in has given it, which may be after the client gave up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (callsOf(standIn, "Login").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> journaled;
  for (const auto& entry : callsOf(standIn, "Login")) journaled.push_back(entry["outcome"]);
  // Journaled in the order the stand-in answered; the late answer to a call the client gave up on lands
  // among the later calls' answers wherever the machine's pace puts it.
  std::vector<std::string> expected = c.journaled;
  if (std::string(c.name) == "lateBeyondTimeOut") {
    std::sort(journaled.begin(), journaled.end());
    std::sort(expected.begin(), expected.end());
  }
  EXPECT_EQ(journaled, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(
        FaultCase{"errorOnce", R"({"kind": "error", "code": 200})", {"error 200", "ok", "ok"},
                  {"error 200", "ok", "ok"}},
        FaultCase{"errorTwice", R"({"kind": "error", "code": 503, "times": 2})", {"error 503", "error 503", "ok"},
                  {"error 503", "error 503", "ok"}},
        FaultCase{"drop", R"({"kind": "drop"})", {"lost", "ok", "ok"}, {"dropped", "ok", "ok"}},
        FaultCase{"lateBeyondTimeOut", R"({"kind": "late", "delayMs": 1500})", {"timeout", "ok", "ok"},
                  {"ok", "ok", "late"}, 1000},
        FaultCase{"lateWithinTimeOut", R"({"kind": "late", "delayMs": 300, "times": 2})", {"ok", "ok", "ok"},
                  {"late", "late", "ok"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Over TLS with a certificate made for the run, the services bind and answer as over tcp.
TEST(StandIn, ServesOverTls) {
  kyrtest::TempDir dir;
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                           dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                           "' -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 1 "
                           ">/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  kyrstandin::Options options = fixtureOptions();
  options.listen = "ssl://127.0.0.1:0";
  options.listenOptions = "CertificateFile=" + dir.file("cert.pem") + ";PrivateKeyFile=" + dir.file("key.pem") + ";";
  kyrstandin::StandIn standIn(options);
  ASSERT_EQ(standIn.uri().rfind("ssl://", 0), 0u) << standIn.uri();
  const std::string port = standIn.uri().substr(standIn.uri().rfind(':') + 1);
  Client client("ssl://127.0.0.1:" + port, 10000, "CAFile=" + dir.file("cert.pem") + ";");
  auto service = client.authentication();
  ASSERT_TRUE(service);
  EXPECT_EQ(signIn(*service).user.entity, 42);
  EXPECT_EQ(userErrorOf([&] { service->Login(L"kyr.example", L"ROOT", L"alice", L"wrong"); }),
            kyrstandin::State::kSignInRefused);
}

// 200 clients connected at once, each signing in and renewing, are all served, and each call is journaled.
// The clients connect, call and end on a few threads at once, which keeps the test short.
TEST(StandIn, ServesTwoHundredClientsAtOnce) {
  constexpr int kClients = 200;
  constexpr int kThreads = 8;
  kyrstandin::StandIn standIn(fixtureOptions());
  std::mutex mutex;
  std::condition_variable changed;
  int connected = 0;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<Client>> clients;
      std::vector<Common::SmartPtr<IKYRAuthenticationService>> services;
      try {
        for (int k = 0; k < kClients / kThreads; ++k) {
          clients.emplace_back(new Client(standIn.uri(), 10000));
          services.push_back(clients.back()->authentication());
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      {
        // Every client is connected before any signs in.
        std::unique_lock<std::mutex> lock(mutex);
        connected += static_cast<int>(services.size());
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return connected == kClients; });
      }
      for (auto& service : services) {
        try {
          if (service->RefreshTicket(signIn(*service)).sequenceNumber == 1) ++served;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
      services.clear();
      clients.clear();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(connected, kClients);
  EXPECT_EQ(served.load(), kClients);
  EXPECT_EQ(callsOf(standIn, "Login").size(), static_cast<size_t>(kClients));
  EXPECT_EQ(standIn.renewals(), static_cast<size_t>(kClients));
}

TEST(StandIn, ControlRefusesWhatItCannotDo) {
  kyrstandin::StandIn standIn(fixtureOptions());
  for (const char* command : {R"({"fault": {"service": "S", "method": "M", "kind": "explode"}})",
                              R"({"fault": {"service": "S", "method": "M", "kind": "late", "delayMs": 600001}})",
                              R"({"fault": {"method": "M", "kind": "drop"}})", R"({"dance": true})", "[]"}) {
    EXPECT_EQ(standIn.control(nlohmann::json::parse(command))["ok"], false) << command;
  }
  EXPECT_EQ(standIn.control({{"underWay", true}})["underWay"], 0);
}

TEST(StandIn, RefusesAFixtureItCannotRead) {
  for (const char* seed : {R"([])", R"({"users": [{"entity": 1}]})",
                           R"({"tickets": [{"hash": "h", "environment": "ROOT", "username": "nobody"}]})",
                           R"({"ticketLifetimeSeconds": 0})"}) {
    kyrstandin::Options options;
    options.seed = nlohmann::json::parse(seed);
    EXPECT_THROW(kyrstandin::StandIn{options}, std::invalid_argument) << seed;
  }
  EXPECT_THROW(kyrstandin::readSeed(testData("missing.json")), std::invalid_argument);
}

// A client may send any ticket record it likes; only the hash must be one the server issued. Rights are
// judged by the user and groups the server issued that ticket to, so bob's ticket edited to name alice, or
// only her group, gets what bob's own gets, in every service family.
TEST(StandIn, EditedTicketCopyGainsNothing) {
  TwoUsers users;
  ASSERT_FALSE(users.alice.groups.empty());
  KYRTicket namesAlice = users.bob;
  namesAlice.user = users.alice.user;
  namesAlice.groups = users.alice.groups;
  KYRTicket claimsHerGroup = users.bob;
  claimsHerGroup.groups = users.alice.groups;
  auto storage = users.client.storage();
  auto messaging = users.client.messaging();
  auto sessions = users.client.sessions();
  using velmokyr::authentication::KYREntityAuthorization;
  const std::wstring alicesQueue =
      messaging
          ->CreateQueue(users.alice, {KYREntityAuthorization(users.alice.user.entity, 7, false),
                                      KYREntityAuthorization(users.alice.groups[0], 7, false)})
          .queueID;
  velmokyr::session::KYRSession alicesSession;
  alicesSession.sessionID = L"s-known";

  const struct {
    const char* family;
    std::function<void(const KYRTicket&)> call;
  } cases[] = {
      {"storage: a bucket only alice may write to",
       [&](const KYRTicket& t) { storage->CreateBucket(t, {L"private"}, L"intruder", {}); }},
      {"storage: a bucket her group may write to",
       [&](const KYRTicket& t) { storage->CreateBucket(t, {L"shared"}, L"intruder", {}); }},
      {"messaging: a queue of alice and her group",
       [&](const KYRTicket& t) { messaging->GetQueueInfo(t, alicesQueue.c_str()); }},
      {"session: alice's session", [&](const KYRTicket& t) { sessions->CurrentState(t, alicesSession); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    const int own = userErrorOf([&] { c.call(users.bob); });
    EXPECT_EQ(kyrstandin::Store::kRefused, own);
    EXPECT_EQ(own, userErrorOf([&] { c.call(namesAlice); }));
    EXPECT_EQ(own, userErrorOf([&] { c.call(claimsHerGroup); }));
    // With alice's own ticket the call goes through, so the refusals are about the caller.
    EXPECT_EQ(-1, userErrorOf([&] { c.call(users.alice); }));
  }
}

}  // namespace
