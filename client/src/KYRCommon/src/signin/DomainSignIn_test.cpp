// The domain sign-in's exchange loop with a scripted negotiator, against the stand-in KYR server in-process
// whose domain side answers from a script.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <regex>

#include "AccountServices.h"
#include "DORVI/IConfig.h"
#include "KYRCommon/TextConversion.h"
#include "StandIn.h"
#include "StandInTestSupport.h"
#include "signin/DomainSignIn.h"

namespace {

using velmokyr::authentication::KYRTicket;
using velmokyr::client::Negotiator;
using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Leg {
  int result;
  std::string token;
};

// The client's legs in order; records the server tokens it was given.
class ScriptedNegotiator : public Negotiator {
public:
  ScriptedNegotiator(std::deque<Leg> legs, std::vector<Bytes>& inputs) : legs_(std::move(legs)), inputs_(inputs) {}
  int step(const Bytes& input, uint32_t& status) override {
    inputs_.push_back(input);
    status = 0;
    if (legs_.empty()) return kFailed;
    const Leg leg = legs_.front();
    legs_.pop_front();
    token_ = bytes(leg.token);
    return leg.result;
  }
  const Bytes& token() const override { return token_; }

private:
  std::deque<Leg> legs_;
  std::vector<Bytes>& inputs_;
  Bytes token_;
};

// The server's legs in order; records what each call carried.
class ScriptedAcceptor : public kyrstandin::DomainAcceptor {
public:
  struct Seen {
    std::wstring key;
    Bytes token;
  };
  int step(const std::wstring& key, const Bytes& in, Bytes& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({key, in});
    if (legs.empty()) return 0;
    const Leg leg = legs.front();
    legs.pop_front();
    out = bytes(leg.token);
    return leg.result;
  }
  std::mutex mutex;
  std::deque<Leg> legs;
  std::vector<Seen> seen;
};

class DomainSignIn : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    acceptor_ = std::make_shared<ScriptedAcceptor>();
    kyrstandin::Options options = standintest::fixtureOptions();
    options.domainAcceptor = acceptor_;
    standIn_ = new kyrstandin::StandIn(options);
  }
  static void TearDownTestSuite() {
    delete standIn_;
    standIn_ = nullptr;
    acceptor_.reset();
  }
  void SetUp() override {
    standIn_->control({{"clear", true}});
    standIn_->control({{"register", "KYRDomainAuthenticationService"}});
    standIn_->control({{"version", {{"service", "KYRDomainAuthenticationService"}}}});
    std::lock_guard<std::mutex> lock(acceptor_->mutex);
    acceptor_->legs.clear();
    acceptor_->seen.clear();
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(3000);
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
  }
  void TearDown() override { core->shutdown(true); }

  void serverAnswers(std::deque<Leg> legs) {
    std::lock_guard<std::mutex> lock(acceptor_->mutex);
    acceptor_->legs = std::move(legs);
  }
  // The sign-in with the client's scripted legs against the stand-in.
  bool signIn(std::deque<Leg> legs, KYRTicket& ticket) {
    const std::wstring uri = KYRCommon::utf8StringToWide(standIn_->uri());
    return velmokyr::client::getDomainTicket(*core, uri, ticket, [&](const std::wstring& host) {
      hosts.push_back(host);
      return std::unique_ptr<Negotiator>(new ScriptedNegotiator(legs, inputs));
    });
  }
  std::vector<ScriptedAcceptor::Seen> seen() {
    std::lock_guard<std::mutex> lock(acceptor_->mutex);
    return acceptor_->seen;
  }
  std::vector<std::string> dnsNames() {
    std::vector<std::string> names;
    for (const auto& e : standIn_->journal().entries())
      if (e.value("method", "") == "NegotiateDomainTicket") names.push_back(e["arguments"]["dnsName"]);
    return names;
  }

  static std::shared_ptr<ScriptedAcceptor> acceptor_;
  static kyrstandin::StandIn* standIn_;
  Common::SmartPtr<DORVI::ICore> core;
  std::vector<std::wstring> hosts;
  std::vector<Bytes> inputs;
};

std::shared_ptr<ScriptedAcceptor> DomainSignIn::acceptor_;
kyrstandin::StandIn* DomainSignIn::standIn_ = nullptr;

TEST(DomainHost, TakesTheHostOfTheAuthority) {
  const struct {
    const wchar_t* uri;
    const wchar_t* host;  // null: no host
  } cases[] = {
      {L"tcp://kyr.example:4000/ws-proxy", L"kyr.example"},
      {L"wss://kyr.example/ws-proxy/backend/", L"kyr.example"},
      {L"https://kyr.example?x=1", L"kyr.example"},
      {L"https://kyr.example", L"kyr.example"},
      {L"wss://user:secret@kyr.example:443/", L"kyr.example"},
      {L"tcp://[::1]:4000", L"::1"},
      {L"ab", nullptr},
      {L"kyr.example:4000", nullptr},
      {L"tcp://:4000", nullptr},
      {L"tcp://[::1", nullptr},
  };
  for (const auto& c : cases) {
    std::wstring host = L"kept";
    EXPECT_EQ(c.host != nullptr, velmokyr::client::domainHostOf(c.uri, host)) << KYRCommon::wideStringToUtf8(c.uri);
    EXPECT_EQ(c.host != nullptr ? std::wstring(c.host) : std::wstring(L"kept"), host);
  }
}

TEST_F(DomainSignIn, LegsUnderOneKeyUntilTheServerHandsOverATicket) {
  serverAnswers({{1, "server-1"}, {2, "server-final"}});
  KYRTicket ticket;
  ASSERT_TRUE(signIn({{1, "client-1"}, {1, "client-2"}}, ticket));
  EXPECT_FALSE(ticket.ticketHash.empty());
  EXPECT_EQ(L"alice", ticket.user.username);
  EXPECT_TRUE(ticket.useAD);
  ASSERT_EQ(1u, hosts.size());
  EXPECT_EQ(L"localhost", hosts[0]);
  EXPECT_EQ(std::vector<std::string>({"localhost", "localhost"}), dnsNames());
  // The first leg starts a context; the second gets the server's token.
  EXPECT_EQ(std::vector<Bytes>({Bytes(), bytes("server-1")}), inputs);
  const auto calls = seen();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(bytes("client-1"), calls[0].token);
  EXPECT_EQ(bytes("client-2"), calls[1].token);
  EXPECT_EQ(calls[0].key, calls[1].key);
  EXPECT_TRUE(std::regex_match(KYRCommon::wideStringToUtf8(calls[0].key),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // Each sign-in has a key of its own.
  serverAnswers({{2, ""}});
  hosts.clear();
  inputs.clear();
  ASSERT_TRUE(signIn({{1, "client-1"}}, ticket));
  EXPECT_NE(calls[0].key, seen().back().key);
}

// Every way the loop ends without a ticket: false, and the ticket given in is left as it was.
TEST_F(DomainSignIn, FailuresLeaveTheTicketAlone) {
  const struct {
    const char* name;
    std::deque<Leg> client;
    std::deque<Leg> server;
    size_t serverCalls;
  } cases[] = {
      {"mechanism fails at once", {{0, ""}}, {{2, ""}}, 0},
      {"mechanism fails on the server's token", {{1, "c1"}, {0, ""}}, {{1, "s1"}, {2, ""}}, 1},
      {"server refuses", {{1, "c1"}}, {{3, ""}}, 1},
      {"server answers 0", {{1, "c1"}}, {{0, ""}}, 1},
      // The client is done while the server still asks for a leg: nothing to send, no ticket to come.
      {"client completes first", {{1, "c1"}, {2, ""}}, {{1, "s1"}, {2, ""}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(acceptor_->mutex);
      acceptor_->seen.clear();
    }
    serverAnswers(c.server);
    KYRTicket ticket;
    ticket.ticketHash = L"earlier";
    EXPECT_FALSE(signIn(c.client, ticket));
    EXPECT_EQ(L"earlier", ticket.ticketHash);
    EXPECT_EQ(c.serverCalls, seen().size());
  }
}

TEST_F(DomainSignIn, ALastClientTokenIsSentAndAnEmptyServerTokenRestarts) {
  // The client's context completes with a token the server still needs.
  serverAnswers({{1, "s1"}, {2, ""}});
  KYRTicket ticket;
  ASSERT_TRUE(signIn({{1, "c1"}, {2, "c-final"}}, ticket));
  EXPECT_EQ(bytes("c-final"), seen().back().token);

  // An answer of 1 with no token makes the next leg a first one.
  inputs.clear();
  serverAnswers({{1, ""}, {2, ""}});
  ASSERT_TRUE(signIn({{1, "c1"}, {1, "c1-again"}}, ticket));
  EXPECT_EQ(std::vector<Bytes>({Bytes(), Bytes()}), inputs);
}

TEST_F(DomainSignIn, SecondAttemptAfterALostConnectionSendsTheLostLegAgain) {
  standIn_->control({{"fault", {{"service", "KYRDomainAuthenticationService"},
                                {"method", "NegotiateDomainTicket"}, {"kind", "drop"}, {"times", 1}}}});
  // The dropped call ran: the server answered its leg, and answers the same token again.
  serverAnswers({{1, "s1"}, {1, "s1"}, {2, ""}});
  KYRTicket ticket;
  ASSERT_TRUE(signIn({{1, "c1"}, {1, "c2"}}, ticket));
  EXPECT_FALSE(ticket.ticketHash.empty());
  const auto calls = seen();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(bytes("c1"), calls[0].token);
  EXPECT_EQ(bytes("c1"), calls[1].token);
  EXPECT_EQ(bytes("c2"), calls[2].token);
  EXPECT_EQ(calls[0].key, calls[2].key);
  // One context: the client stepped twice in all.
  EXPECT_EQ(std::vector<Bytes>({Bytes(), bytes("s1")}), inputs);

  // Lost twice: no third attempt.
  standIn_->control({{"fault", {{"service", "KYRDomainAuthenticationService"},
                                {"method", "NegotiateDomainTicket"}, {"kind", "drop"}, {"times", 2}}}});
  serverAnswers({{1, "s1"}, {1, "s1"}, {2, ""}});
  EXPECT_FALSE(signIn({{1, "c1"}, {1, "c2"}}, ticket));
}

TEST_F(DomainSignIn, NoServiceOrAnotherVersionFails) {
  standIn_->control({{"unregister", "KYRDomainAuthenticationService"}});
  KYRTicket ticket;
  EXPECT_FALSE(signIn({{1, "c1"}}, ticket));
  standIn_->control({{"register", "KYRDomainAuthenticationService"}});
  standIn_->control({{"version", {{"service", "KYRDomainAuthenticationService"}, {"text", "aaae64"}}}});
  EXPECT_FALSE(signIn({{1, "c1"}}, ticket));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(ticket.ticketHash.empty());
}

}  // namespace
