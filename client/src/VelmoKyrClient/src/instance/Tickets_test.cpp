// Tickets: the hand-over start through the library, and the instance's ticket getter, renewal and the retry
// rule in the test program's own client core, against the stand-in KYR server process.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "DORVI/IConfig.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "ClientTestSupport.h"
#include "instance/DLLInstanceData.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"

namespace {

using namespace clienttest;
using velmokyr::client::DLLInstanceData;

// Checks how tickets are obtained, kept, renewed and reported when something fails. The ClientTest
// and OnBehalfStart cases start the whole library from start-up arguments, while the InstanceTest
// cases drive one DLLInstanceData directly. Both judge the outcome by the calls the server
// recorded, by captured log lines and by error codes. Faults are planted with server->control
// before the call they should hit, and their "times" value decides whether one attempt or both
// fail. Several cases also check that secrets stay out of the log.
TEST_F(ClientTest, HandOverStartTakesTheTicketFromTheBlockAndSignsNothingIn) {
  velmokyr::authentication::KYRTicket handed;
  handed.ticketHash = L"seeded-live";
  handed.user.environment = L"ROOT";
  handed.user.username = L"alice";
  handed.dnsName = L"kyr.example";
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  const std::wstring block = KYRCommon::storeTicketInSharedMemory(*core, &handed, L"");
  host().setStartupArguments(startupArguments({{"_kyr-ticket", KYRCommon::wideStringToUtf8(block)}}));

  kyrtest::LogCapture log;
  ASSERT_EQ(1, initialize(""));
  EXPECT_EQ(1, status("KYR_IsInitialized"));
  EXPECT_EQ(1, KYRCommon::getTicketSharedMemoryReadCount(block.c_str()));
  EXPECT_TRUE(calls("Login").empty());
  EXPECT_TRUE(log.contains("Got ticket: from memory"));
  EXPECT_FALSE(log.contains("seeded-live"));
  KYRCommon::releaseTicketSharedMemory(block.c_str());
  core->shutdown(true);
}

TEST_F(ClientTest, HandOverStartWithoutABlockFails) {
  // The name travels to the library as a start-up argument, and no block was stored under it. The
  // start reports its own code 2007, with the cause's 1516 kept in the text.
  host().setStartupArguments(startupArguments({{"_kyr-ticket", "no-such-block"}}));
  ASSERT_EQ(0, initialize(""));
  const auto error = lastError();
  EXPECT_EQ(2007, error.first);
  EXPECT_NE(std::string::npos, error.second.find("[error 1516]")) << error.second;
}

// The machine's master pass code in a file of the test's own, named by the setting the library reads.
class OnBehalfStart : public ClientTest {
protected:
  // The base fixture comes first, because host() is used afterwards. File, variable and arguments
  // must all be in place before a test calls initialize.
  void SetUp() override {
    ClientTest::SetUp();
    passCodeFile = files.file("master-passcode");
    writePassCode("master-secret\n", 0600);
    ::setenv("KYR_MASTER_PASSCODE_FILE", passCodeFile.c_str(), 1);
    host().setStartupArguments(startupArguments({{"_kyr-ticket", ""}, {"_kyr-secur", "1"}}));
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  void TearDown() override {
    ::unsetenv("KYR_MASTER_PASSCODE_FILE");
    ClientTest::TearDown();
  }
  // The temporary stream closes at the end of its statement, so the content is on file before
  // chmod. Setting the mode explicitly makes it independent of the umask.
  void writePassCode(const std::string& content, mode_t mode) {
    std::ofstream(passCodeFile, std::ios::binary | std::ios::trunc) << content;
    ::chmod(passCodeFile.c_str(), mode);
  }
  kyrtest::TempDir files;
  std::string passCodeFile;
};

TEST_F(OnBehalfStart, SignsInAsTheComputersMasterUser) {
  // An empty hand-over name does not count; the on-behalf-of mark does.
  kyrtest::LogCapture log;
  // The start is given a user password, yet the single login expected below carries the computer's
  // master user.
  initialize("correct horse");
  EXPECT_TRUE(log.contains("Get ticket on behalf of ROOT/alice"));
  const auto logins = calls("Login");
  ASSERT_EQ(1u, logins.size());
  EXPECT_EQ("ROOT", logins[0]["arguments"]["environment"]);
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut.
  ASSERT_EQ(0, ::gethostname(name, sizeof name - 1));
  // The host name's first label in upper case, at most 15 characters.
  const std::string hostName(name);
  // Without a dot, find gives npos and the minimum is 15. For example, "build-server-0042.example"
  // has its dot at 17, so 15 characters remain and the expected user is "BUILD-SERVER-00".
  std::string master = hostName.substr(0, std::min<size_t>(hostName.find('.'), 15));
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : master) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(master, logins[0]["arguments"]["username"]);
}

// A pass-code file the library refuses fails the start with an ERROR line that names the file and why;
// no sign-in is tried without the pass code.
TEST_F(OnBehalfStart, ARefusedPassCodeFileIsReportedAndNothingIsSignedIn) {
  // The three rows fail at different points: opening, permissions and content. A file holding just
  // a line end counts as having no pass code.
  const struct {
    const char* name;
    const char* content;  // null: no file
    mode_t mode;
    const char* why;
  } cases[] = {
      {"missing", nullptr, 0600, "cannot be opened: No such file or directory"},
      {"open to others", "master-secret\n", 0644, "is open to other users than its owner"},
      {"empty", "\n", 0600, "holds no pass code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(passCodeFile.c_str());
    // For the missing row nothing is written after the unlink, so the file from SetUp or an
    // earlier row cannot stand in for it.
    if (c.content != nullptr) writePassCode(c.content, c.mode);
    kyrtest::LogCapture log;
    EXPECT_EQ(0, initialize("correct horse"));
    EXPECT_TRUE(log.contains("master pass code file '" + passCodeFile + "' " + c.why));
    const auto errors = log.events("KYR.Client.Library", "ERROR");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const kyrtest::LogEvent& e) {
      // rfind with position 0 can match at the start alone, so this is a prefix test.
      return e.message.rfind("Get ticket on behalf of: the master pass code file '", 0) == 0;
    }));
    EXPECT_TRUE(calls("Login").empty());
    const auto error = lastError();
    EXPECT_EQ(2007, error.first);
    EXPECT_NE(std::string::npos, error.second.find(passCodeFile)) << error.second;
    EXPECT_FALSE(log.contains("master-secret"));
  }
}

TEST_F(InstanceTest, TicketIsObtainedOnceAndHandedOutAsCopies) {
  const auto first = instance->getTicket(false);
  EXPECT_FALSE(first.ticketHash.empty());
  EXPECT_EQ(L"alice", first.user.username);
  // Four unforced requests in total are served by the one login counted below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first.ticketHash, instance->getTicket(false).ticketHash);
  EXPECT_EQ(1u, calls("Login").size());
  // A forced refresh signs in again.
  EXPECT_NE(first.ticketHash, instance->getTicket(true).ticketHash);
  EXPECT_EQ(2u, calls("Login").size());
}

TEST_F(InstanceTest, RenewalRefreshesAtTheServerOnlyWhileInitialised) {
  const auto signedIn = instance->getTicket(false);
  velmokyr::client::TicketRenewer renewer(*instance);
  renewer.run();
  // The renewer runs but asks nothing of the server, because run() checks initialized() first. The
  // same call after setInitialized causes exactly one refresh.
  EXPECT_TRUE(calls("RefreshTicket").empty());
  instance->setInitialized();
  renewer.run();
  EXPECT_EQ(1u, calls("RefreshTicket").size());
  // The renewed ticket was stored in the instance, so an unforced request now returns the new
  // hash.
  EXPECT_NE(signedIn.ticketHash, instance->getTicket(false).ticketHash);
  EXPECT_EQ(600, renewer.getDelay());
}

TEST_F(InstanceTest, FailedRenewalIsLoggedAndKeepsTheTicket) {
  const auto signedIn = instance->getTicket(false);
  // One planted error makes the refresh throw inside RenewTicket, which logs it and returns
  // normally; the test therefore needs no handler.
  server->control({{"fault", {{"service", "KYRAuthenticationService"}, {"method", "RefreshTicket"},
                              {"kind", "error"}, {"code", 500}, {"times", 1}}}});
  kyrtest::LogCapture log;
  instance->RenewTicket();
  EXPECT_EQ(1u, log.count("KYR.Client.DLLInstanceData", "ERROR"));
  EXPECT_TRUE(log.contains("RenewTicket: "));
  // The stored ticket is replaced after a successful refresh alone, so the hash from before the
  // failure is still handed out.
  EXPECT_EQ(signedIn.ticketHash, instance->getTicket(false).ticketHash);
}

TEST_F(InstanceTest, ExpiredTicketIsRenewedAndTheCallRepeatedOnce) {
  // Signs in beforehand, so that the first attempt uses a stored ticket and a second login can
  // come only from the retry.
  instance->getTicket(false);
  const auto mfa = [&](const DLLInstanceData::Ticket& ticket) {
    return instance->getAuthenticationService()->IsMFAEnabled(ticket);
  };
  server->control({{"fault", {{"service", "KYRAuthenticationService"}, {"method", "IsMFAEnabled"},
                              {"kind", "error"}, {"code", 200}, {"times", 1}}}});
  // The first attempt gets error 200, which makes callWithTicket ask for a fresh ticket by signing
  // in again; the second attempt succeeds and its result is returned.
  EXPECT_FALSE(velmokyr::client::callWithTicket(*instance, mfa));
  const auto asked = calls("IsMFAEnabled");
  ASSERT_EQ(2u, asked.size());
  EXPECT_EQ("error 200", asked[0]["outcome"]);
  EXPECT_EQ("ok", asked[1]["outcome"]);
  // One login from the sign-in at the top and one from the retry.
  EXPECT_EQ(2u, calls("Login").size());

  // Twice expired: the second failure reaches the caller.
  server->control({{"fault", {{"service", "KYRAuthenticationService"}, {"method", "IsMFAEnabled"},
                              {"kind", "error"}, {"code", 200}, {"times", 2}}}});
  try {
    // With two planted errors the second attempt fails as well, and callWithTicket rethrows since
    // attempt is then 2.
    velmokyr::client::callWithTicket(*instance, mfa);
    FAIL() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(200, e.getErrorCode());
  }
}

TEST_F(InstanceTest, RefusedSignInRaisesCode2004AndLogsNoPassCode) {
  instance->setPassCode(L"not the one");
  // The capture begins after setPassCode, so it covers the sign-in and its error line.
  kyrtest::LogCapture log;
  try {
    instance->getTicket(false);
    FAIL() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(2004, e.getErrorCode());
  }
  EXPECT_TRUE(log.contains("Error obtaining user ticket / "));
  EXPECT_FALSE(log.contains("not the one"));
}

TEST_F(InstanceTest, MasterSignInActsForTheModelsUserAndNamesNoPassCode) {
  instance->setMasterCredentials(L"ROOT", L"alice", L"correct horse");
  // The model's user differs from the master user and has a non-ASCII letter, so the test also
  // covers the text conversion on the way to the server and into the log.
  instance->parameters().userData.userName = L"b\u00f6b";
  kyrtest::LogCapture log;
  const auto ticket = instance->getTicket(false);
  EXPECT_EQ(L"b\u00f6b", ticket.user.username);
  const auto logins = calls("Login");
  ASSERT_EQ(1u, logins.size());
  // The login names the master user, and the Impersonate call below names the model's user.
  EXPECT_EQ("alice", logins[0]["arguments"]["username"]);
  const auto acting = calls("Impersonate");
  ASSERT_EQ(1u, acting.size());
  EXPECT_EQ("b\u00f6b", acting[0]["arguments"]["user"]["username"]);
  EXPECT_TRUE(log.contains("Get master ticket (ROOT/alice)"));
  EXPECT_TRUE(log.contains("Get ticket (ROOT/b\u00f6b) using masterTicket"));
  EXPECT_FALSE(log.contains("horse"));

  // A refused master sign-in raises 2004 with the server's text and logs no error line.
  instance->setMasterCredentials(L"ROOT", L"alice", L"wrong");
  kyrtest::LogCapture refused;
  try {
    // The refresh is forced because the ticket from the first half would otherwise be returned
    // without any sign-in.
    instance->getTicket(true);
    FAIL() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(2004, e.getErrorCode());
  }
  // signIn turns a refused master login into code 2004 without logging an error, unlike a refusal
  // at the impersonation step.
  EXPECT_EQ(0u, refused.count("KYR.Client.DLLInstanceData", "ERROR"));
}

// Acting for another user is the master user's: a master sign-in of anyone else is refused at the
// impersonation, 2004 with the server's text.
TEST_F(InstanceTest, AMasterSignInOfAnyoneButTheMasterUserIsRefused) {
  instance->setMasterCredentials(L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  kyrtest::LogCapture log;
  // The login itself is accepted; the server refuses the following Impersonate call with 403,
  // which reaches the caller as 2004 and is logged.
  const auto refusal = failureOf([&] { instance->getTicket(false); });
  EXPECT_EQ(2004, refusal.first);
  EXPECT_NE(std::string::npos, refusal.second.find("only the master user acts for another user")) << refusal.second;
  EXPECT_EQ(std::string("error 403"), calls("Impersonate").at(0)["outcome"]);
  EXPECT_TRUE(log.contains("Error obtaining user ticket / "));
}

TEST_F(InstanceTest, DnsNameIsTheTicketsOnceKnownAndStaysCached) {
  velmokyr::authentication::KYRTicket handed;
  handed.ticketHash = L"seeded-live";
  handed.dnsName = L"kyr.example";
  const std::wstring block = KYRCommon::storeTicketInSharedMemory(*core, &handed, L"");
  instance->setTicketFromSharedMemory(block);
  // The handed-over ticket is already present, so this causes no login; the single login counted
  // below belongs to the forced refresh.
  EXPECT_EQ(L"seeded-live", instance->getTicket(false).ticketHash);
  // The block's empty text replaced the pass code; a new one signs in under the cached name.
  instance->setPassCode(L"correct horse");
  instance->getTicket(true);
  const auto logins = calls("Login");
  ASSERT_EQ(1u, logins.size());
  // The login was sent with the DNS name from the handed-over ticket, although the refresh has
  // since replaced that ticket.
  EXPECT_EQ("kyr.example", logins[0]["arguments"]["dnsName"]);
  EXPECT_EQ(L"kyr.example", instance->getDnsName());
  KYRCommon::releaseTicketSharedMemory(block.c_str());
}

TEST_F(InstanceTest, SessionsAreAskedForOnceAndRemembered) {
  const auto* known = instance->findSession(L"s-known");
  ASSERT_NE(nullptr, known);
  EXPECT_EQ(L"s-known", known->sessionID);
  // Comparing pointers shows that the second lookup returns the same remembered object, not a new
  // copy.
  EXPECT_EQ(known, instance->findSession(L"s-known"));
  EXPECT_EQ(1u, calls("RetrieveSessionList").size());

  try {
    // An unknown id is asked for at the server, which brings the count to two before the lookup
    // fails with 2014.
    instance->findSession(L"s-nobody-knows");
    FAIL() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(2014, e.getErrorCode());
    EXPECT_STREQ("VELMO session does not exist [error 2014].", e.what());
  }

  // A remembered session is found without asking; the later copy of one id replaces the earlier.
  velmokyr::session::KYRSession session;
  session.sessionID = L"s-local";
  session.clientQueueID = L"first";
  instance->rememberSession(session);
  session.clientQueueID = L"second";
  instance->rememberSession(session);
  EXPECT_EQ(L"second", instance->findSession(L"s-local")->clientQueueID);
  // Still two, one for "s-known" and one for the unknown id; the lookup of "s-local" added none.
  EXPECT_EQ(2u, calls("RetrieveSessionList").size());
}

TEST_F(InstanceTest, SessionLookupLosingTheConnectionTwiceReportsTheLostConnection) {
  // Two drops use up both attempts of one lookup, so the lost connection reaches the caller and
  // the next lookup meets a server that answers again.
  server->control({{"fault", {{"service", "KYRSessionManagerService"}, {"method", "RetrieveSessionList"},
                              {"kind", "drop"}, {"times", 2}}}});
  EXPECT_THROW(instance->findSession(L"s-known"), DORVI::ConnectionLostException);
  // Once the server answers again, the lookup finds the session.
  EXPECT_EQ(L"s-known", instance->findSession(L"s-known")->sessionID);
}

}  // namespace
