// The sign-in at the stand-in KYR server: with a password, as the user of the test's own Kerberos realm, and
// every way it fails, each with the exact text the user sees and the single closing onComplete(false).

#include "launch/SignIn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DomainStandIn.h"
#include "KYRCommon/TextConversion.h"
#include "launch/LauncherCore.h"
#include "progress/RecordingMessenger.h"

namespace {

using KYRLauncher::RecordingMessenger;
using KYRLauncher::Ticket;

// A security context that cannot be made, as without credentials of the domain.
class RefusingNegotiator final : public velmokyr::client::Negotiator {
public:
  int step(const std::vector<unsigned char>&, uint32_t& status) override {
    status = 1;
    return kFailed;
  }
  const std::vector<unsigned char>& token() const override { return token_; }

private:
  std::vector<unsigned char> token_;
};

class SignInTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new standintest::DomainStandIn({"HTTP/127.0.0.1"}, "ws://127.0.0.1:0/ws-proxy/backend/");
    standIn_ = &server_->standIn;
    realm_ = &server_->realm;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { standIn_->control({{"clear", true}}); }
  void TearDown() override {
    standIn_->control({{"register", "KYRAuthenticationService"}});
    standIn_->control({{"version", {{"service", "KYRAuthenticationService"}}}});
  }

  // The launcher's endpoint: the stand-in's URI up to its backend path, named by the address the realm's
  // service principal names.
  static std::wstring endpoint() {
    const std::string uri = standIn_->uri();
    return KYRCommon::utf8StringToWide("ws://127.0.0.1" + uri.substr(uri.rfind(':'), uri.find("/ws-proxy/") - uri.rfind(':')));
  }

  // The dnsName of the last password sign-in the stand-in saw.
  static std::string lastLoginHost() {
    std::string host;
    for (const nlohmann::json& entry : standIn_->journal().entries()) {
      if (entry.value("method", "") == "Login") host = entry["arguments"].value("dnsName", "");
    }
    return host;
  }

  static std::string text(const std::vector<std::wstring>& lines) {
    return lines.empty() ? std::string() : KYRCommon::wideStringToUtf8(lines.front());
  }

  static standintest::DomainStandIn* server_;
  static kyrstandin::StandIn* standIn_;
  static kyrtest::KerberosRealm* realm_;
};

standintest::DomainStandIn* SignInTest::server_ = nullptr;
kyrstandin::StandIn* SignInTest::standIn_ = nullptr;
kyrtest::KerberosRealm* SignInTest::realm_ = nullptr;

TEST_F(SignInTest, APasswordSignInStoresTheTicketAndTellsWhereItConnects) {
  Ticket holder;
  RecordingMessenger messenger;
  ASSERT_TRUE(KYRConnector::getTicket(endpoint(), L"ROOT", L"alice", L"correct horse", holder, messenger))
      << text(messenger.errors);
  EXPECT_EQ(L"alice", holder.username());
  EXPECT_EQ(L"ROOT", holder.environment());
  EXPECT_FALSE(holder.useAD());
  EXPECT_EQ(std::vector<std::wstring>{L"Connecting to " + endpoint() + L"..."}, messenger.lines);
  EXPECT_TRUE(messenger.errors.empty());
  EXPECT_EQ(0, messenger.completions);
  EXPECT_EQ("127.0.0.1", lastLoginHost());
  EXPECT_FALSE(KYRLauncher::hasLauncherCore());

  // The core was shut down at the end: a second sign-in makes a new one and works the same.
  Ticket again;
  RecordingMessenger second;
  ASSERT_TRUE(KYRConnector::getTicket(endpoint(), L"ROOT", L"b\u00f6b", L"p\u00e4ss", again, second));
  EXPECT_EQ(L"b\u00f6b", again.username());
}

// The name the server is signed in at is the endpoint's host as a URI parser reads it: no user information,
// no path. The sign-in still goes to the endpoint as given.
TEST_F(SignInTest, TheHostOfTheSignInComesFromTheUriParser) {
  const std::wstring withUser = L"ws://someone@" + endpoint().substr(5);
  Ticket holder;
  RecordingMessenger messenger;
  ASSERT_TRUE(KYRConnector::getTicket(withUser, L"ROOT", L"alice", L"correct horse", holder, messenger))
      << text(messenger.errors);
  EXPECT_EQ("127.0.0.1", lastLoginHost());
}

TEST_F(SignInTest, AnEmptyUserNameSignsInAtTheDomain) {
  ASSERT_TRUE(realm_->ready()) << realm_->why();
  ASSERT_TRUE(realm_->kinit());
  Ticket holder;
  RecordingMessenger messenger;
  ASSERT_TRUE(KYRConnector::getTicket(endpoint(), L"", L"", L"", holder, messenger)) << text(messenger.errors);
  EXPECT_TRUE(holder.useAD());
  EXPECT_EQ(L"alice", holder.username());
  EXPECT_EQ(0, messenger.completions);
}

TEST_F(SignInTest, EveryFailureIsReportedOnceAndLeavesTheHolderAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::wstring endpoint;
    std::wstring username;
    std::wstring password;
    std::wstring expected;  // empty: the library's own text, whatever it is
    bool domainFails;
  };
  const std::wstring ep = endpoint();
  const Case cases[] = {
      {"empty endpoint", [] {}, L"", L"alice", L"correct horse", L"Application startup error: Unknown", false},
      {"no authentication service", [] { standIn_->control({{"unregister", "KYRAuthenticationService"}}); }, ep,
       L"alice", L"correct horse",
       L"Application startup error/Cannot connect to authentication service [error 1200].", false},
      {"domain sign-in refused", [] {}, ep, L"", L"", L"Domain logon failed at " + ep + L" [error 1214].", true},
      {"wrong password", [] {}, ep, L"alice", L"wrong", L"", false},
      {"server not there", [] {}, L"ws://127.0.0.1:1", L"alice", L"correct horse", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_->control({{"register", "KYRAuthenticationService"}});
    c.arrange();
    Ticket holder;
    velmokyr::authentication::KYRTicket kept;
    kept.user.username = L"kept";
    holder.set(kept);
    RecordingMessenger messenger;
    const velmokyr::client::NegotiatorFactory refusing = [](const std::wstring&) {
      return std::unique_ptr<velmokyr::client::Negotiator>(new RefusingNegotiator());
    };
    const bool signedIn =
        c.domainFails
            ? KYRConnector::getTicket(c.endpoint, L"ROOT", c.username, c.password, holder, messenger, refusing)
            : KYRConnector::getTicket(c.endpoint, L"ROOT", c.username, c.password, holder, messenger);
    EXPECT_FALSE(signedIn);
    ASSERT_EQ(1u, messenger.errors.size());
    if (!c.expected.empty()) {
      EXPECT_EQ(KYRCommon::wideStringToUtf8(c.expected), text(messenger.errors));
    }
    EXPECT_FALSE(messenger.errors.front().empty());
    EXPECT_EQ(1, messenger.completions);
    EXPECT_FALSE(messenger.succeeded);
    EXPECT_EQ(L"kept", holder.username());
    EXPECT_FALSE(KYRLauncher::hasLauncherCore());
  }
}

TEST_F(SignInTest, AnAuthenticationServiceOfAnotherVersionIsRefusedWithTheWrappedText) {
  standIn_->control({{"version", {{"service", "KYRAuthenticationService"}, {"text", "0000"}}}});
  Ticket holder;
  RecordingMessenger messenger;
  EXPECT_FALSE(KYRConnector::getTicket(endpoint(), L"ROOT", L"alice", L"correct horse", holder, messenger));
  ASSERT_EQ(1u, messenger.errors.size());
  EXPECT_EQ(0u, text(messenger.errors).rfind("Unable to determine version for object 'KYRAuthenticationService'", 0))
      << text(messenger.errors);
  EXPECT_EQ(1, messenger.completions);
}

}  // namespace
