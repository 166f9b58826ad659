// The domain sign-in over GSS-API against a Kerberos realm of the test's own (an MIT KDC on loopback) and the
// stand-in KYR server, in-process and as its program, whose domain side accepts SPNEGO tokens with the
// realm's keytab.

#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "ClientTestSupport.h"
#include "GssDomainAcceptor.h"
#include "StandIn.h"
#include "StandInTestSupport.h"
#include "signin/DomainSignIn.h"
#include "signin/GssNegotiator.h"
#include "testing/KerberosRealm.h"

namespace {

using velmokyr::authentication::KYRTicket;
using velmokyr::client::DLLInstanceData;

class GssDomainSignIn : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // HTTP/localhost is known to the KDC but not in the server's keytab: the server cannot read its tickets.
    realm_ = new kyrtest::KerberosRealm({"HTTP/127.0.0.1"}, {"HTTP/localhost"});
    acceptor_ = std::make_shared<kyrstandin::GssDomainAcceptor>();
    kyrstandin::Options options = standintest::fixtureOptions();
    options.domainAcceptor = acceptor_;
    standIn_ = new kyrstandin::StandIn(options);
  }
  static void TearDownTestSuite() {
    delete standIn_;
    acceptor_.reset();
    delete realm_;
  }
  void SetUp() override {
    ASSERT_TRUE(realm_->ready()) << realm_->why();
    ASSERT_TRUE(realm_->kinit());
    standIn_->control({{"clear", true}});
    core = clienttest::shortTimeoutCore();
  }
  void TearDown() override { core->shutdown(true); }

  std::wstring uri(const std::string& host = "127.0.0.1") {
    // "tcp://<address>:<port>": the same end point under another host name.
    const std::string u = standIn_->uri();
    const size_t begin = u.find("://") + 3;
    return KYRCommon::utf8StringToWide(u.substr(0, begin) + host + u.substr(u.rfind(':')));
  }
  // An instance of the test's own, without pass code or master credentials, on the test's core.
  Common::SmartPtr<DLLInstanceData> instanceAt(const std::wstring& at) {
    Common::SmartPtr<DLLInstanceData> instance(new DLLInstanceData());
    instance->setConnection(core.get(), at.c_str());
    return instance;
  }
  size_t legs() {
    size_t n = 0;
    for (const auto& e : standIn_->journal().entries()) n += e.value("method", "") == "NegotiateDomainTicket";
    return n;
  }

  static kyrtest::KerberosRealm* realm_;
  static std::shared_ptr<kyrstandin::GssDomainAcceptor> acceptor_;
  static kyrstandin::StandIn* standIn_;
  Common::SmartPtr<DORVI::ICore> core;
};

kyrtest::KerberosRealm* GssDomainSignIn::realm_ = nullptr;
std::shared_ptr<kyrstandin::GssDomainAcceptor> GssDomainSignIn::acceptor_;
kyrstandin::StandIn* GssDomainSignIn::standIn_ = nullptr;

TEST_F(GssDomainSignIn, TheRealmsUserGetsATicketWithoutAPassword) {
  Common::SmartPtr<DLLInstanceData> instance = instanceAt(uri());
  kyrtest::LogCapture log;
  const KYRTicket ticket = instance->getTicket(false);
  EXPECT_FALSE(ticket.ticketHash.empty());
  EXPECT_TRUE(ticket.useAD);
  EXPECT_EQ(L"alice", ticket.user.username);
  // The domain's user becomes the instance's.
  EXPECT_EQ(L"alice", instance->userName());
  EXPECT_EQ(L"ROOT", instance->environment());
  EXPECT_TRUE(log.contains("Trying to obtain AD ticket"));
  EXPECT_FALSE(log.contains(KYRCommon::wideStringToUtf8(ticket.ticketHash)));
  // A forced refresh of a domain ticket signs in at the domain again, pass code or not.
  instance->setPassCode(L"correct horse");
  const size_t before = legs();
  const KYRTicket again = instance->getTicket(true);
  EXPECT_NE(ticket.ticketHash, again.ticketHash);
  EXPECT_GT(legs(), before);
  EXPECT_TRUE(log.contains("Get domain ticket"));
}

// The library as the modelling system starts it, with no password: the domain's user comes back to the model.
TEST_F(GssDomainSignIn, StartWithoutAPasswordThroughTheLibrary) {
  using clienttest::freshModel;
  using clienttest::host;
  using clienttest::number;
  using clienttest::text;
  freshModel();
  const int environment = host().defineString("environment", "");
  const int userName = host().defineString("userName", "");
  kyrtest::TempDir temp;
  const size_t before = legs();
  ASSERT_EQ(1, host().call("KYR_Initialize", {text(KYRCommon::wideStringToUtf8(uri())), text(temp.path()), text(""),
                                              text(""), number(0), number(environment), number(userName), text("")}));
  EXPECT_EQ("alice", host().stringValue(userName));
  EXPECT_EQ("ROOT", host().stringValue(environment));
  EXPECT_GT(legs(), before);
  host().call("KYR_Finalize", {});
}

TEST_F(GssDomainSignIn, EveryFailureIsErrorObtainingADTicket) {
  const std::pair<int, std::string> expected{2004, "Error obtaining AD ticket [error 2004]."};
  auto failure = [&](const std::wstring& at) {
    Common::SmartPtr<DLLInstanceData> instance = instanceAt(at);
    return clienttest::failureOf([&] { instance->getTicket(false); });
  };
  // The server cannot read the ticket the client got for HTTP/localhost: it refuses.
  EXPECT_EQ(expected, failure(uri("localhost")));
  // No credentials in the cache: the mechanism fails before anything is sent.
  ASSERT_TRUE(realm_->kdestroy());
  const size_t before = legs();
  EXPECT_EQ(expected, failure(uri()));
  EXPECT_EQ(before, legs());
  ASSERT_TRUE(realm_->kinit());
  // No service, and a service of another version.
  standIn_->control({{"unregister", "KYRDomainAuthenticationService"}});
  EXPECT_EQ(expected, failure(uri()));
  standIn_->control({{"register", "KYRDomainAuthenticationService"}});
  standIn_->control({{"version", {{"service", "KYRDomainAuthenticationService"}, {"text", "other"}}}});
  EXPECT_EQ(expected, failure(uri()));
  standIn_->control({{"version", {{"service", "KYRDomainAuthenticationService"}}}});
  EXPECT_EQ(before, legs());
}

// The server's answer with bytes after it: up to the bound it reaches GSS-API, which reads the token the DER
// length names; past the bound the leg fails before GSS-API sees it, and the context is left as it was.
TEST_F(GssDomainSignIn, AServerTokenOverTheBoundFailsTheLegAndLeavesTheContext) {
  using velmokyr::client::Negotiator;
  const struct {
    size_t size;
    int result;
  } cases[] = {{velmokyr::client::kMaxNegotiateTokenBytes, Negotiator::kComplete},
               {velmokyr::client::kMaxNegotiateTokenBytes + 1, Negotiator::kFailed},
               {size_t{16} << 20, Negotiator::kFailed}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto negotiator = velmokyr::client::makeGssNegotiator(L"127.0.0.1");
    uint32_t status = 0;
    ASSERT_EQ(Negotiator::kContinue, negotiator->step({}, status));
    std::vector<unsigned char> answer;
    ASSERT_EQ(2, acceptor_->step(L"bound-" + std::to_wstring(++round), negotiator->token(), answer));
    ASSERT_FALSE(answer.empty());
    std::vector<unsigned char> padded = answer;
    padded.resize(c.size, 0);
    EXPECT_EQ(c.result, negotiator->step(padded, status));
    if (c.result == Negotiator::kFailed) {
      EXPECT_EQ(static_cast<uint32_t>(GSS_S_DEFECTIVE_TOKEN), status);
      EXPECT_TRUE(negotiator->token().empty());
      EXPECT_EQ(Negotiator::kComplete, negotiator->step(answer, status));
    }
  }
}

// The stand-in as a program with --keytab: the acceptor takes the keytab from its command line (the
// environment it inherits names one without keys) and, unlike the scripted one, refuses a ticket for a
// service it has no key for. A Kerberos sign-in is one leg.
TEST_F(GssDomainSignIn, TheProgramAcceptsWithTheKeytabItIsGiven) {
  ASSERT_NE(nullptr, std::getenv("KRB5_KTNAME"));
  const std::string realmKeytab = std::getenv("KRB5_KTNAME");
  ::setenv("KRB5_KTNAME", ("FILE:" + realm_->file("none.keytab")).c_str(), 1);
  std::unique_ptr<velmohost::StandInProcess> server;
  try {
    server.reset(new velmohost::StandInProcess(KYR_STANDIN_PROGRAM, clienttest::seedFile(), "tcp://127.0.0.1:0",
                                               {"--keytab", realm_->file("service.keytab")}));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ::setenv("KRB5_KTNAME", realmKeytab.c_str(), 1);
  ASSERT_TRUE(server);
  const auto legsOf = [&] {
    size_t n = 0;
    for (const auto& e : server->journal()) n += e.value("method", "") == "NegotiateDomainTicket";
    return n;
  };
  // The same end point under the name the keytab has a key for, and under one it has none for.
  const std::string port = server->uri().substr(server->uri().rfind(':'));
  KYRTicket ticket;
  ASSERT_TRUE(velmokyr::client::getDomainTicket(*core, KYRCommon::utf8StringToWide("tcp://127.0.0.1" + port), ticket));
  EXPECT_EQ(L"alice", ticket.user.username);
  EXPECT_EQ(1u, legsOf());
  EXPECT_FALSE(velmokyr::client::getDomainTicket(*core, KYRCommon::utf8StringToWide("tcp://localhost" + port), ticket));
  EXPECT_EQ(2u, legsOf());
}

TEST_F(GssDomainSignIn, ASecondAttemptAfterALostConnectionGoesOn) {
  standIn_->control({{"fault", {{"service", "KYRDomainAuthenticationService"}, {"method", "NegotiateDomainTicket"},
                                {"kind", "drop"}, {"times", 1}}}});
  const size_t before = legs();
  KYRTicket ticket;
  ASSERT_TRUE(velmokyr::client::getDomainTicket(*core, uri(), ticket));
  EXPECT_EQ(L"alice", ticket.user.username);
  // The lost leg and the same leg again, answered as before.
  EXPECT_EQ(before + 2, legs());
}

}  // namespace
