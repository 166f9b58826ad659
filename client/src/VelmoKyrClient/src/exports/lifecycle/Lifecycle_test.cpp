// The start-up, shut-down and status exports, driven through the stand-in modelling system against the
// stand-in KYR server process.

#include <sys/stat.h>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"

namespace {

using namespace clienttest;

TEST_F(ClientTest, PasswordStartSignsInWithDnsNameEnvironmentAndUserAndWritesThemBack) {
  ASSERT_EQ(0, status("KYR_IsInitialized"));
  ASSERT_EQ(1, initialize("correct horse"));
  EXPECT_EQ(1, status("KYR_IsInitialized"));
  EXPECT_EQ(0, status("KYR_IsConnected"));

  const auto logins = calls("Login");
  ASSERT_EQ(1u, logins.size());
  // An end point without "/ws-proxy" is its own host name.
  EXPECT_EQ(server->uri(), logins[0]["arguments"]["dnsName"]);
  EXPECT_EQ("ROOT", logins[0]["arguments"]["environment"]);
  EXPECT_EQ("alice", logins[0]["arguments"]["username"]);
  EXPECT_EQ("ok", logins[0]["outcome"]);
  EXPECT_EQ("ROOT", host().stringValue(environment));
  EXPECT_EQ("alice", host().stringValue(userName));
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());

  ASSERT_EQ(1, status("KYR_Finalize"));
  EXPECT_EQ(0, status("KYR_IsInitialized"));
}

// Failed starts: the library is left without an initialised instance and the library-wide last error tells
// why, with the sign-in's or the catalogue's text and the inner code at its end.
TEST_F(ClientTest, FailedStartsReportTheirErrorThroughTheLibraryWideLastError) {
  const std::string readOnly = temp.file("read-only");
  ASSERT_EQ(0, ::mkdir(readOnly.c_str(), 0500));
  const std::string folderText =
      KYRCommon::wideStringToUtf8(MsgLib::message(KYRMSG_COMMON_ERRINIT_WSP, KYRCommon::utf8StringToWide(readOnly).c_str()));
  struct Case {
    const char* name;
    std::string password;
    std::string endPoint;  // empty: the stand-in's
    std::string folder;    // empty: a writable one
    std::string text;
  };
  const Case cases[] = {
      {"wrong password", "wrong horse", "", "", "invalid user name or password [error 2004]."},
      {"unreachable server", "correct horse", "tcp://127.0.0.1:1", "", "could not bind to remote ObjectRegister [error 2004]."},
      {"read-only temporary folder", "correct horse", "", readOnly, folderText + " [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string endPoint = c.endPoint.empty() ? server->uri() : c.endPoint;
    const int result = host().call(
        "KYR_Initialize", {text(endPoint), text(c.folder.empty() ? temp.path() : c.folder), text(""), text(""),
                           number(0), number(environment), number(userName), text(c.password)});
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, status("KYR_IsInitialized"));
    EXPECT_EQ(std::make_pair(2007, c.text), lastError());
    // The model's identifiers keep what they held.
    EXPECT_EQ("ROOT", host().stringValue(environment));
    EXPECT_EQ("alice", host().stringValue(userName));
  }
}

// A start that fails before it has read the model's identifiers leaves them as they were, so the next start
// signs in as the same user.
TEST_F(ClientTest, AStartThatFailsEarlyLeavesTheModelsIdentifiersAsTheyWere) {
  const int numeric = host().defineNumber("numeric");
  const int refused = host().call("KYR_Initialize", {text(server->uri()), text(temp.path()), text(""), text(""),
                                                     number(0), number(environment), number(numeric),
                                                     text("correct horse")});
  EXPECT_EQ(0, refused);
  EXPECT_EQ(2007, lastError().first);
  EXPECT_EQ("ROOT", host().stringValue(environment));
  EXPECT_EQ("alice", host().stringValue(userName));
  EXPECT_EQ(1, initialize("correct horse"));
}

// A text that UTF-8 cannot show (a lone surrogate from the engine) only changes how the log line shows it.
TEST_F(ClientTest, ATextTheLogCannotShowDoesNotFailTheStart) {
  using Initialize = int(const char*, const char*, const char*, const char*, int, int, int, const char*);
  Initialize* start = host().exported<Initialize>("KYR_Initialize");
  // The newest engine's texts are wide.
  const std::wstring endPoint = KYRCommon::utf8StringToWide(server->uri());
  const std::wstring folder = KYRCommon::utf8StringToWide(temp.path());
  const std::wstring dllFolder = std::wstring(L"/opt/velmo") + static_cast<wchar_t>(0xD800);
  const std::wstring password = L"correct horse";
  const auto narrow = [](const std::wstring& t) { return reinterpret_cast<const char*>(t.c_str()); };
  kyrtest::LogCapture log;
  EXPECT_EQ(1, start(narrow(endPoint), narrow(folder), narrow(dllFolder), narrow(L""), 0, environment, userName,
                     narrow(password)));
  EXPECT_TRUE(log.contains("dllFolder = '/opt/velmo\xEF\xBF\xBD'"));
  EXPECT_EQ(1, status("KYR_IsInitialized"));
}

TEST_F(ClientTest, StateTableHolds) {
  // No instance: finalising and interrupting do nothing and succeed; asking for the connection makes an
  // instance that is not initialised.
  host().call("KYR_Finalize", {});
  EXPECT_EQ(1, status("KYR_Finalize"));
  EXPECT_EQ(1, status("KYR_Interrupt"));
  EXPECT_EQ(0, status("KYR_IsConnected"));
  EXPECT_EQ(0, status("KYR_IsInitialized"));

  ASSERT_EQ(1, initialize("correct horse"));
  {
    // A second start finalises the first and starts anew.
    kyrtest::LogCapture log;
    ASSERT_EQ(1, initialize("correct horse"));
    EXPECT_TRUE(log.contains("KYR_Finalize"));
    EXPECT_EQ(1, status("KYR_IsInitialized"));
    EXPECT_EQ(2u, calls("Login").size());
  }
  // Interrupting ends the instance but leaves the discard handler, whose event then finds nothing to end.
  EXPECT_EQ(1, status("KYR_Interrupt"));
  EXPECT_EQ(0, status("KYR_IsInitialized"));
  EXPECT_EQ(1, host().raiseDiscard());
  EXPECT_EQ(0, status("KYR_IsInitialized"));
  EXPECT_EQ(1, status("KYR_Finalize"));
}

TEST_F(ClientTest, DiscardEventFinalisesAndRemovesItsHandler) {
  ASSERT_EQ(1, initialize("correct horse"));
  kyrtest::LogCapture log;
  EXPECT_EQ(1, host().raiseDiscard());
  EXPECT_EQ(0, status("KYR_IsInitialized"));
  EXPECT_TRUE(log.contains("VelmoDiscardEventHandler: event received"));
  EXPECT_TRUE(log.contains("Uninstalling VelmoDiscard event handler"));
  // The handler went with the library's end: a second event reaches no handler.
  EXPECT_EQ(0, host().raiseDiscard());
  // A new start installs a new handler.
  ASSERT_EQ(1, initialize("correct horse"));
  EXPECT_EQ(1, host().raiseDiscard());
  EXPECT_EQ(0, status("KYR_IsInitialized"));
}

// A model the library cannot meter, without its name or version among the start-up arguments (or without
// any), does not start: the sign-in is undone and the last error tells which is missing.
TEST_F(ClientTest, AModelWithoutItsNameOrVersionDoesNotStart) {
  struct Case {
    const char* name;
    bool arguments;  // false: the model has no start-up arguments at all
    std::map<std::string, std::string> given;
    std::string text;
  };
  const Case cases[] = {
      {"no start-up arguments", false, {}, "could not find appname"},
      {"no name", true, {{"_kyr-modelversion", "1.0"}}, "could not find appname"},
      {"no version", true, {{"_kyr-modelname", "demo"}}, "could not find appversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().resetModel();
    environment = host().defineString("environment", "ROOT");
    userName = host().defineString("userName", "alice");
    description = host().defineString("description", "");
    if (c.arguments) host().setStartupArguments(c.given);
    const size_t logins = calls("Login").size();
    kyrtest::LogCapture log;
    EXPECT_EQ(0, initialize("correct horse"));
    EXPECT_EQ(!c.arguments, log.contains("Argument load error: "));
    EXPECT_EQ(0, status("KYR_IsInitialized"));
    EXPECT_EQ(std::make_pair(2007, c.text), lastError());
    EXPECT_EQ(logins + 1, calls("Login").size());  // it failed after the sign-in
    EXPECT_TRUE(log.contains("KYR_Finalize"));
  }
  EXPECT_TRUE(server->control({{"metering", true}})["records"].empty());
}

TEST_F(ClientTest, StartUpArgumentsAreReadWhole) {
  const std::string longValue(300, 'v');
  host().setStartupArguments(startupArguments({{"_kyr-modelname", "demo"}, {"_kyr-long", longValue}}));
  kyrtest::LogCapture log;
  ASSERT_EQ(1, initialize("correct horse"));
  EXPECT_TRUE(log.contains("VELMO Argument: _kyr-modelname=demo"));
  EXPECT_TRUE(log.contains("VELMO Argument: _kyr-long=" + longValue));
  EXPECT_FALSE(log.contains("Argument load error"));
}

// An argument the bound cannot hold is left out with an ERROR line rather than cut; one just within is whole.
TEST_F(ClientTest, AStartUpArgumentBeyondTheBoundIsLeftOutNotCut) {
  const std::string within(65535, 'w');
  const std::string beyond(65536, 'b');
  host().setStartupArguments(startupArguments({{"_kyr-within", within}, {"_kyr-beyond", beyond}}));
  kyrtest::LogCapture log;
  ASSERT_EQ(1, initialize("correct horse"));
  EXPECT_TRUE(log.contains("VELMO Argument: _kyr-within=" + within));
  EXPECT_FALSE(log.contains("VELMO Argument: _kyr-beyond="));
  EXPECT_TRUE(log.contains("Argument load error: the start-up argument '_kyr-beyond' is left out: its value has "
                           "65536 characters, more than 65535"));
}

TEST_F(ClientTest, GetLastErrorRefusesMissingOutputs) {
  const int numeric = host().defineNumber("numeric");
  velmohost::Argument out;
  out.kind = velmohost::Argument::IntOut;
  velmohost::Argument null;
  null.kind = velmohost::Argument::Null;
  const int filled = host().defineString("filled", "something");
  EXPECT_EQ(0, host().call("KYR_GetLastError", {out, number(0)}));
  EXPECT_EQ(0, host().call("KYR_GetLastError", {out, number(numeric)}));
  // A null error pointer: nothing is reported, and the description receives the empty text.
  EXPECT_EQ(0, host().call("KYR_GetLastError", {null, number(filled)}));
  EXPECT_EQ("", host().stringValue(filled));
}

TEST_F(ClientTest, NoLogLineCarriesThePassword) {
  const std::string password = "correct horse";
  kyrtest::LogCapture log;
  ASSERT_EQ(1, initialize(password));
  ASSERT_EQ(1, status("KYR_Finalize"));
  ASSERT_EQ(0, initialize("wrong horse battery"));
  EXPECT_TRUE(log.contains("password = '***'"));
  EXPECT_FALSE(log.contains(password));
  EXPECT_FALSE(log.contains("horse"));
  EXPECT_TRUE(log.contains("setPassCode ****"));
}

}  // namespace

namespace {

using namespace clienttest;

int setConnection(DORVI::ICore* core, const std::wstring& uri) {
  return host().exported<int(DORVI::ICore*, const wchar_t*)>("KYR_SetConnection")(core, uri.c_str());
}

TEST_F(ClientTest, CallersCoreWithItsUriIsKeptByTheStartAndNotShutDown) {
  const Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore();
  EXPECT_EQ(0, setConnection(core.get(), KYRCommon::utf8StringToWide(server->uri())));
  EXPECT_EQ(0, status("KYR_IsInitialized"));
  // The end point given to the start is not used: the caller's URI is.
  ASSERT_EQ(1, initialize("correct horse", "tcp://127.0.0.1:1"));
  EXPECT_EQ(1u, calls("Login").size());
  ASSERT_EQ(1, status("KYR_Finalize"));
  // Still the caller's: it reaches the server after the library's end.
  const Common::SmartPtr<DORVI::IObjectRegister> objects(core->getRemoteObjectRegister(server->uri().c_str(), ""));
  EXPECT_TRUE(objects);
  core->shutdown(true);
}

TEST_F(ClientTest, CallersCoreWithoutUriCountsAsTheLibrarysOwnAndIsShutDownAtTheEnd) {
  const Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore();
  EXPECT_EQ(0, setConnection(core.get(), L""));
  ASSERT_EQ(1, initialize("correct horse"));
  ASSERT_EQ(1, status("KYR_Finalize"));
  EXPECT_THROW(Common::SmartPtr<DORVI::IObjectRegister>(core->getRemoteObjectRegister(server->uri().c_str(), "")),
               DORVI::Exception);
}

}  // namespace
