#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Catalogue.h"
#include "DORVI/Exception.h"
#include "Services.h"
#include "StandInTestSupport.h"
#include "State.h"
#include "AccountServices.h"
#include "Text.h"
#include "velmokyr/configuration/Services.h"
#include "velmokyr/metering/Services.h"
#include "velmokyr/publishing/Services.h"
#include "velmokyr/server/Services.h"
#include "velmokyr/session/Services.h"

namespace {

using namespace standintest;
using velmokyr::authentication::DomainNegotationData;
using velmokyr::authentication::KYRDomainAuthenticationServiceStub;
using velmokyr::configuration::ConfigurationServiceStub;
using velmokyr::metering::MeteringServiceStub;
using velmokyr::server::AccountInfoServiceStub;
using velmokyr::session::SessionsUsageServiceStub;

// Gives -1 when nothing is thrown, so a missing refusal shows up as a wrong code. An exception of
// another type passes through and fails the test.
int userErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DORVI::UserException& e) {
    return e.getErrorCode();
  }
  return -1;
}

// Adds to the common fixture five sessions, s0 to s4, started at 1000 to 1004, with two to a page,
// and two tunnels. The second tunnel is limited to groups 99 and 77, which alice is not in, so she
// is refused its destination.
kyrstandin::Options catalogueOptions() {
  kyrstandin::Options options = fixtureOptions();
  options.seed["sessionsUsagePageSize"] = 2;
  options.seed["sessionsUsage"] = nlohmann::json::array();
  for (int k = 0; k < 5; ++k) {
    options.seed["sessionsUsage"].push_back(
        {{"sessionId", "s" + std::to_string(k)}, {"username", "alice"}, {"startedAt", 1000 + k}});
  }
  options.seed["tunnels"] = {{{"id", 7}, {"context", "webui/app"}, {"socketAddress", "127.0.0.1:8080"}},
                             {{"id", 8}, {"context", "admins/only"}, {"socketAddress", "127.0.0.1:8081"},
                              {"userGroups", "99, 77"}}};
  return options;
}

// The order of the members matters: they are built from top to bottom, so standIn exists before
// client asks for its uri, and destroyed in reverse, so the client goes before its server.
struct Signed {
  explicit Signed(const kyrstandin::Options& options) : standIn(options), client(standIn.uri()) {
    ticket = client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  }
  kyrstandin::StandIn standIn;
  Client client;
  KYRTicket ticket;
};

// Every service of the catalogue binds from its generated stub with the version check.
TEST(AccountServices, EveryServiceBindsWithItsVersionCheck) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri());
  EXPECT_TRUE(velmokyr::bindService<ConfigurationServiceStub>(*client.objects));
  EXPECT_TRUE(velmokyr::bindService<velmokyr::publishing::KYRPublishingServiceStub>(*client.objects));
  EXPECT_TRUE(velmokyr::bindService<MeteringServiceStub>(*client.objects));
  EXPECT_TRUE(velmokyr::bindService<AccountInfoServiceStub>(*client.objects));
  EXPECT_TRUE(velmokyr::bindService<SessionsUsageServiceStub>(*client.objects));
  EXPECT_TRUE(velmokyr::bindService<KYRDomainAuthenticationServiceStub>(*client.objects));
}

// Configuration values come from the fixture, a saved value is seen on another connection, and tunnel
// destinations follow the ticket's groups.
TEST(AccountServices, ConfigurationValuesAndTunnelDestinations) {
  Signed run(catalogueOptions());
  auto configuration = velmokyr::bindService<ConfigurationServiceStub>(*run.client.objects);
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->GetJobRetentionTime(run.ticket), L"30");
  EXPECT_EQ(configuration->GetWorkerProfiles(run.ticket), (std::vector<std::wstring>{L"small", L"large"}));
  EXPECT_EQ(configuration->GetInstance(run.ticket), L"stand-in");
  configuration->SaveJobRetentionTime(run.ticket, L"7");
  configuration->SetDefaultQueuePriority(run.ticket, L"9");
  // The trailing letter spoils the whole text, so nothing is stored and the second client below
  // still reads the 9 saved just before.
  EXPECT_EQ(userErrorOf([&] { configuration->SetDefaultQueuePriority(run.ticket, L"9x"); }), 400);
  {
    // Uses the ticket issued over the first connection: tickets and saved values belong to the
    // server, not to a connection.
    Client other(run.standIn.uri());
    auto again = velmokyr::bindService<ConfigurationServiceStub>(*other.objects);
    EXPECT_EQ(again->GetJobRetentionTime(run.ticket), L"7");
    EXPECT_EQ(again->GetDefaultQueuePriority(run.ticket), 9);
  }
  EXPECT_EQ(configuration->getTunnelDestination(run.ticket, L"webui/app"), L"127.0.0.1:8080");
  EXPECT_EQ(userErrorOf([&] { configuration->getTunnelDestination(run.ticket, L"admins/only"); }),
            kyrstandin::Catalogue::kNotAllowed);
  EXPECT_EQ(userErrorOf([&] { configuration->getTunnelDestination(run.ticket, L"nowhere"); }),
            kyrstandin::Catalogue::kNoSuchEntry);
  EXPECT_EQ(userErrorOf([&] { configuration->getTunnelDestination(KYRTicket(), L"webui/app"); }),
            kyrstandin::State::kTicketRefused);
  const auto tunnels = configuration->GetAllTunnelConfigs(L"kyr.example");
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(configuration->GetTunnelConfig(run.ticket, 8).userGroups, L"99, 77");
}

// Metering records arrive one way and are kept whole for the control interface; account information comes
// from the fixture.
TEST(AccountServices, MeteringRecordsAndAccountInfo) {
  Signed run(catalogueOptions());
  auto metering = velmokyr::bindService<MeteringServiceStub>(*run.client.objects);
  ASSERT_TRUE(metering);
  velmokyr::metering::SessionActivity activity;
  activity.characteristics.id = L"session-1";
  activity.characteristics.app = L"demo";
  velmokyr::metering::Activity solve;
  solve.name = L"solve";
  solve.duration = 1500;
  solve.peakMemory = 1 << 20;
  activity.activities = {solve, solve};
  metering->onTelemetry(run.ticket, activity);
  metering->onTelemetry(KYRTicket(), activity);  // refused: not kept
  nlohmann::json records;
  // onTelemetry is one-way, so its return does not mean that the record has arrived. The loop
  // polls up to 200 times at 25 ms, about five seconds, and also waits for three journal entries
  // so that it does not stop on the first record alone.
  for (int k = 0; k < 200; ++k) {
    records = run.standIn.control({{"metering", true}})["records"];
    if (!records.empty() && run.standIn.journal().entries().size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "session-1");
  EXPECT_EQ(records[0]["user"], "alice");
  ASSERT_EQ(records[0]["activities"].size(), 2u);
  EXPECT_EQ(records[0]["activities"][1]["duration"], 1500);

  auto account = velmokyr::bindService<AccountInfoServiceStub>(*run.client.objects);
  const auto info = account->RetrieveAccountInfo(run.ticket);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].key, L"name");
  EXPECT_EQ(info[0].value, L"stand-in account");
}

// Sessions usage comes in pages within the period; the continuation token leads to the next page and is
// empty on the last; a token of another form is refused.
TEST(AccountServices, SessionsUsageInPages) {
  Signed run(catalogueOptions());
  auto usage = velmokyr::bindService<SessionsUsageServiceStub>(*run.client.objects);
  ASSERT_TRUE(usage);
  std::vector<std::wstring> seen;
  // The period takes in s1 at 1001 up to s4 at 1004 and leaves out s0 at 1000. Four records in
  // pages of two make two pages: the first ends with the token 1001/1005/2, the second with an
  // empty one.
  auto page = usage->Retrieve(run.ticket, 1001, 1005);
  for (int pages = 1;; ++pages) {
    // Bounds the loop: a server that kept sending tokens would fail the test here instead of
    // hanging it.
    ASSERT_LE(pages, 3);
    for (const auto& record : page.sessionUsage) seen.push_back(record.sessionId);
    if (page.continuationToken.empty()) break;
    page = usage->ContinueRetrieve(run.ticket, page.continuationToken.c_str());
  }
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"s1", L"s2", L"s3", L"s4"}));
  EXPECT_TRUE(usage->Retrieve(run.ticket, 0, 10).sessionUsage.empty());
  EXPECT_EQ(userErrorOf([&] { usage->ContinueRetrieve(run.ticket, L"next please"); }), 400);
}

// One course of a negotiation: legs and result go into the seed's domain entry, and the last of
// answers is the result itself.
struct DomainCase {
  const char* name;
  int legs;
  int result;
  std::vector<int> answers;  // what each leg answers
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages in place
// of the struct's bytes.
void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }

class DomainSignIn : public ::testing::TestWithParam<DomainCase> {};

// Password-less domain sign-in: the legs the fixture asks for, the same key on every leg, and at the end a
// ticket of the configured user that the other services accept; a refusal answers its code and no ticket.
TEST_P(DomainSignIn, LegsEndInATicketOrARefusal) {
  const DomainCase& c = GetParam();
  kyrstandin::Options options = fixtureOptions();
  options.seed["domain"] = {{"environment", "ROOT"}, {"username", "alice"}, {"legs", c.legs}, {"result", c.result}};
  kyrstandin::StandIn standIn(options);
  Client client(standIn.uri());
  auto domain = velmokyr::bindService<KYRDomainAuthenticationServiceStub>(*client.objects);
  ASSERT_TRUE(domain);
  DomainNegotationData data;
  data.key = L"{5f1c0a52-2f55-4c57-9e53-0d7b3a8e51a2}";
  std::vector<int> answers;
  for (size_t leg = 0; leg < c.answers.size(); ++leg) {
    data.data = {'t', 'o', 'k', static_cast<unsigned char>('0' + leg)};
    answers.push_back(domain->NegotiateDomainTicket(L"localhost", data));
    // An answer other than 1 ends the negotiation. If it ends too early, answers comes out shorter
    // than expected; if it goes on too long, the last entry differs. The comparison after the loop
    // catches both.
    if (answers.back() != 1) break;
    EXPECT_FALSE(data.data.empty());
  }
  EXPECT_EQ(answers, c.answers);
  if (c.result == 2) {
    EXPECT_EQ(data.ticket.user.username, L"alice");
    EXPECT_EQ(data.ticket.dnsName, L"localhost");
    EXPECT_FALSE(client.authentication()->IsMFAEnabled(data.ticket));
  } else {
    EXPECT_TRUE(data.ticket.ticketHash.empty());
  }
  // A leg without a token is refused.
  data.data.clear();
  // The empty token is answered before the key is looked at, so this holds however the earlier
  // legs ended.
  EXPECT_EQ(domain->NegotiateDomainTicket(L"localhost", data), 0);
}

// With legs at 2 the first leg answers 1 and the second gives the result, hence {1, 2} or, when
// refused, {1, 0}. The names become part of the test names, so they have to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, DomainSignIn,
                         ::testing::Values(DomainCase{"twoLegs", 2, 2, {1, 2}}, DomainCase{"oneLeg", 1, 2, {2}},
                                           DomainCase{"threeLegs", 3, 2, {1, 1, 2}},
                                           DomainCase{"refusedAtTheEnd", 2, 0, {1, 0}}),
                         [](const ::testing::TestParamInfo<DomainCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A test's own acceptor (as a real SPNEGO one would) takes the place of the password-less one: it sees each
// leg's token and key, and its answers reach the client.
TEST(AccountServices, DomainAcceptorIsReplaceable) {
  // Answers 1 on the first leg and 7 on the second. As 7 means neither another leg nor acceptance,
  // it shows that a refusal's own code reaches the client unchanged.
  struct Recording : kyrstandin::DomainAcceptor {
    int step(const std::wstring& key, const std::vector<unsigned char>& in, std::vector<unsigned char>& out) override {
      std::lock_guard<std::mutex> lock(mutex);
      legs.push_back(kyrstandin::toUtf8(key) + ":" + std::string(in.begin(), in.end()));
      out = {'s', 'e', 'r', 'v', 'e', 'r'};
      return legs.size() < 2 ? 1 : 7;
    }
    std::mutex mutex;
    std::vector<std::string> legs;
  };
  auto acceptor = std::make_shared<Recording>();
  kyrstandin::Options options = fixtureOptions();
  options.domainAcceptor = acceptor;
  kyrstandin::StandIn standIn(options);
  Client client(standIn.uri());
  auto domain = velmokyr::bindService<KYRDomainAuthenticationServiceStub>(*client.objects);
  DomainNegotationData data;
  data.key = L"k1";
  data.data = {'a'};
  EXPECT_EQ(domain->NegotiateDomainTicket(L"localhost", data), 1);
  EXPECT_EQ(std::string(data.data.begin(), data.data.end()), "server");
  // The server's answer has replaced the token in data, so each leg has to set its own token
  // before the call.
  data.data = {'b'};
  EXPECT_EQ(domain->NegotiateDomainTicket(L"localhost", data), 7);
  EXPECT_TRUE(data.ticket.ticketHash.empty());
  EXPECT_EQ(acceptor->legs, (std::vector<std::string>{"k1:a", "k1:b"}));
}

}  // namespace
