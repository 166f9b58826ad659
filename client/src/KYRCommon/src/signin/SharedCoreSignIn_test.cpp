// A program that stands on the shared client core alone (this test program links the core's tools, not
// the client library) signs in at the stand-in KYR server three ways: with a password, with a ticket
// handed over through the hand-over block, and as the user of the test's own Kerberos realm. Each ticket
// then carries a call through the link's bindings under the retry rule.

#include <gtest/gtest.h>

#include <memory>

#include "DORVI/IConfig.h"
#include "DomainStandIn.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "link/ServerLink.h"
#include "link/TicketSource.h"
#include "signin/DomainSignIn.h"

namespace {

using velmokyr::authentication::KYRTicket;
using velmokyr::client::ServerLink;

// What a program without the client instance supplies: the core and the server's URI to the link, and the
// tickets of one sign-in to the calls.
class Program : public velmokyr::client::ServerLinkHost, public velmokyr::client::TicketSource {
public:
  explicit Program(const std::wstring& uri) : uri_(uri) {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(5000);
    core_ = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    link_ = std::make_unique<ServerLink>(*this);
  }
  ~Program() {
    link_.reset();
    core_->shutdown(true);
  }

  Common::SmartPtr<DORVI::ICore> obtainCore() override { return core_; }
  std::wstring connectionUri() override { return uri_; }
  std::wstring endPoint() override { return uri_; }

  KYRTicket getTicket(bool renew) override {
    if (renew) ticket_ = link_->getAuthenticationService()->RefreshTicket(ticket_);
    return ticket_;
  }
  void resetConnection() override { link_->resetConnection(); }

  // The signed-in user as the server sees the ticket: a refresh through the link under the retry rule.
  std::wstring user() {
    const KYRTicket fresh = velmokyr::client::callWithTicket(
        *this, [&](const KYRTicket& t) { return link_->getAuthenticationService()->RefreshTicket(t); });
    EXPECT_FALSE(fresh.ticketHash.empty());
    return fresh.user.username;
  }

  DORVI::ICore& core() { return *core_; }
  ServerLink& link() { return *link_; }
  KYRTicket ticket_;

private:
  const std::wstring uri_;
  Common::SmartPtr<DORVI::ICore> core_;
  std::unique_ptr<ServerLink> link_;
};

class SharedCoreSignIn : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new standintest::DomainStandIn({"HTTP/127.0.0.1"});
    standIn_ = &server_->standIn;
    realm_ = &server_->realm;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { standIn_->control({{"clear", true}}); }

  // The stand-in's end point named by the address the realm's service principal names.
  static std::wstring uri() {
    const std::string u = standIn_->uri();
    const size_t begin = u.find("://") + 3;
    return KYRCommon::utf8StringToWide(u.substr(0, begin) + "127.0.0.1" + u.substr(u.rfind(':')));
  }

  static standintest::DomainStandIn* server_;
  static kyrstandin::StandIn* standIn_;
  static kyrtest::KerberosRealm* realm_;
};

standintest::DomainStandIn* SharedCoreSignIn::server_ = nullptr;
kyrstandin::StandIn* SharedCoreSignIn::standIn_ = nullptr;
kyrtest::KerberosRealm* SharedCoreSignIn::realm_ = nullptr;

TEST_F(SharedCoreSignIn, WithAPassword) {
  Program program(uri());
  program.ticket_ = program.link().getAuthenticationService()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  EXPECT_EQ(L"alice", program.user());
}

// The launcher's road: one program signs in and hands the ticket over; another picks it up from the block.
TEST_F(SharedCoreSignIn, WithAHandedOverTicket) {
  Program launcher(uri());
  const KYRTicket signedIn =
      launcher.link().getAuthenticationService()->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  const std::wstring block = KYRCommon::storeTicketInSharedMemory(launcher.core(), &signedIn, L"");
  ASSERT_FALSE(block.empty());

  Program started(uri());
  KYRCommon::loadTicketFromSharedMemory(started.core(), block.c_str(), started.ticket_);
  EXPECT_EQ(signedIn.ticketHash, started.ticket_.ticketHash);
  EXPECT_EQ(1, KYRCommon::getTicketSharedMemoryReadCount(block.c_str()));
  KYRCommon::releaseTicketSharedMemory(block.c_str());
  EXPECT_EQ(L"b\u00f6b", started.user());
}

TEST_F(SharedCoreSignIn, AsTheUserOfTheTestRealm) {
  ASSERT_TRUE(realm_->ready()) << realm_->why();
  ASSERT_TRUE(realm_->kinit());
  Program program(uri());
  ASSERT_TRUE(velmokyr::client::getDomainTicket(program.core(), uri(), program.ticket_));
  EXPECT_TRUE(program.ticket_.useAD);
  EXPECT_EQ(L"alice", program.user());
}

}  // namespace
