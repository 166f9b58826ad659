// The remote-call export frame of the session, queue, connection and client-request exports: what each fault
// of the remote call (and an exception escaping the engine) leaves as the last error, per export family,
// driven through the stand-in modelling system against the stand-in KYR server; and the argument readers the
// families share.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KYRCommon/LastError.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"
#include "exports/RemoteExportFrame.h"
#include "SetTestSupport.h"
#include "testing/LocalhostCertificate.h"
#include "velmokyr/messaging/Services.h"
#include "velmokyr/session/Services.h"

namespace {

using namespace clienttest;

const std::string kRemoteTrouble = KYRCommon::wideStringToUtf8(kConnectionTimeOutText);

nlohmann::json fault(const std::string& service, const std::string& method, const std::string& kind, int times,
                     int code = 200) {
  return {{"fault",
           {{"service", service}, {"method", method}, {"kind", kind}, {"times", times}, {"code", code},
            {"text", "refused by the stand-in"}}}};
}

class RemoteExportFrameTest : public SharedServerTest {};

// Every fault kind of the frame's table, for one export of each family: the family code stands for the
// faults that carry no code of their own, a server error keeps its own.
TEST_F(RemoteExportFrameTest, EachFamilyRecordsItsOwnCodeForConnectionFaultsAndTheServersForServerErrors) {
  // A core with a short invocation time-out, so that a call the server never answers ends soon.
  const Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore(1500);
  host().exported<int(DORVI::ICore*, const wchar_t*)>("KYR_SetConnection")(
      core.get(), KYRCommon::utf8StringToWide(server->uri()).c_str());
  ASSERT_EQ(1, initialize("correct horse"));
  const int clientRef = host().defineString("clientRef", "");
  const int queueHandle = host().defineString("queue", "");
  ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(queueHandle)}));
  const std::string queue = host().stringValue(queueHandle);
  const int queues = defineSet("queues", {queue});
  const int data = host().defineString("data", "payload");
  const auto throwNext = host().engineFunction<void(const char*)>("StandIn_ThrowNext");
  const std::string messagingTag =
      KYRCommon::wideStringToUtf8(velmokyr::messaging::KYRMessagingServiceStub::versionTag);

  struct Family {
    const char* name;
    std::string service;
    std::string method;  // the remote call the faults are set on
    int failureCode;
    std::string tag;         // the service's interface version
    const char* engineCall;  // the first engine entry point the export calls; null: none
    std::string catchAll;    // what the export records for an exception of no known type
    // Requests travel on the message connection: the remote call is the making of that connection, which
    // then clears the last error.
    bool connects;
    std::function<int()> act;
  };
  const Family families[] = {
      {"session", "KYRSessionManagerService", "GetRequestInfo", 2008,
       KYRCommon::wideStringToUtf8(velmokyr::session::KYRSessionManagerServiceStub::versionTag),
       "VelmoAttributeStorage", "Cannot get VELMO session list", false,
       [&] {
         return host().call("KYRT_GetRequestInfo", {text("s-known"), number(clientRef), number(0), number(0),
                                                    intOut(), number(0), number(0), number(0), number(0), intOut(),
                                                    intOut()});
       }},
      {"queue", "KYRMessagingService", "GetQueueInfo", 2009, messagingTag, nullptr, "", false,
       [&] { return host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()}); }},
      {"queue with an output", "KYRMessagingService", "CreateQueue", 2009, messagingTag, "VelmoAttributeStorage",
       "Cannot create new queue", false,
       [&] { return host().call("KYRM_CreateQueue", {text(""), number(queueHandle)}); }},
      {"connection", "KYRMessagingService", "ClearMessageDatabase", 2010, messagingTag, "VelmoValueResetHandle",
       "Cannot close connection", false, [&] { return host().call("KYRM_ClearMessageDatabase", {number(queues)}); }},
      {"request", "KYRMessagingService", "CreateConnection", 2000, messagingTag, "VelmoAttributeType",
       "Cannot send data", true,
       [&] {
         // Without a connection, so that the request has to make one.
         EXPECT_EQ(1, host().call("KYRM_TerminateConnection", {text("c")}));
         return host().call("KYRC_SendDataAck", {text(queue), number(data), number(0), number(0), text("")});
       }},
  };
  enum class Recorded { Nothing, Trouble, ServerText, Version, CatchAll };
  struct Fault {
    const char* name;
    std::string kind;  // of the server fault on the family's method; empty: none
    int times;
    int code;          // the server error's code
    bool staleVersion;  // the service answers another interface version once it is bound anew
    bool engineThrows;  // the engine's first call lets an exception of no standard type escape
    int result;
    int recorded;  // -1: the family's code
    Recorded text;
    size_t attempts;
  };
  const Fault faults[] = {
      {"lost connection once: repeated on a new connection", "drop", 1, 0, false, false, 1, 0, Recorded::Nothing, 2},
      {"lost connection twice", "drop", 2, 0, false, false, 0, -1, Recorded::Trouble, 2},
      {"ticket expired once: repeated with a new ticket", "error", 1, 200, false, false, 1, 0, Recorded::Nothing, 2},
      {"ticket expired twice", "error", 2, 200, false, false, 0, 200, Recorded::ServerText, 2},
      {"other server error: not repeated", "error", 1, 403, false, false, 0, 403, Recorded::ServerText, 1},
      {"no answer: timed out, not repeated", "silent", 1, 0, false, false, 0, -1, Recorded::Trouble, 1},
      {"standard exception: the version found when binding anew after a lost connection", "drop", 1, 0, true,
       false, 0, -1, Recorded::Version, 1},
      {"exception of no known type", "", 0, 0, false, true, 0, -1, Recorded::CatchAll, 0},
  };
  for (const Family& family : families) {
    for (const Fault& f : faults) {
      if (f.engineThrows && family.engineCall == nullptr) continue;
      SCOPED_TRACE(std::string(family.name) + ": " + f.name);
      if (!f.kind.empty()) {
        ASSERT_EQ(true, server->control(fault(family.service, family.method, f.kind, f.times, f.code))["ok"]);
      }
      if (f.staleVersion) {
        ASSERT_EQ(true, server->control({{"version", {{"service", family.service}, {"text", "other"}}}})["ok"]);
      }
      const size_t before = calls(family.method).size();
      const auto errorBefore = lastError();
      // Set last: reading the last error calls the engine too.
      if (f.engineThrows) throwNext(family.engineCall);
      EXPECT_EQ(f.result, family.act());
      for (int i = 0; i < 500 && server->control({{"underWay", true}})["underWay"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(f.attempts, calls(family.method).size() - before);
      std::string expected;
      switch (f.text) {
        case Recorded::Nothing:
          break;
        case Recorded::Trouble:
          expected = kRemoteTrouble;
          break;
        case Recorded::ServerText:
          expected = "refused by the stand-in";
          break;
        case Recorded::Version:
          expected = "Remote version ('other') for object '" + family.service +
                     "' does not match the expected version '" + family.tag + "'";
          break;
        case Recorded::CatchAll:
          expected = family.catchAll;
          break;
      }
      if (f.result == 1) {
        EXPECT_EQ(family.connects ? std::make_pair(0, std::string()) : errorBefore, lastError());
      } else {
        EXPECT_EQ(std::make_pair(f.recorded < 0 ? family.failureCode : f.recorded, expected), lastError());
      }
      server->control({{"clear", true}});
    }
  }
  // After a failure every bound output string holds the empty text.
  ASSERT_EQ(1, host().call("KYRT_SetRequestInfo", {text("s-known"), text("ref-1"), text(""), text(""), number(0),
                                                   text(""), text(""), text(""), text(""), number(0), number(0)}));
  ASSERT_EQ(1, families[0].act());
  EXPECT_EQ("ref-1", host().stringValue(clientRef));
  ASSERT_EQ(true, server->control(fault(families[0].service, families[0].method, "error", 1, 403))["ok"]);
  EXPECT_EQ(0, families[0].act());
  EXPECT_EQ("", host().stringValue(clientRef));
  ASSERT_EQ(1, status("KYR_Finalize"));
  core->shutdown(true);
}

TEST_F(RemoteExportFrameTest, ArgumentErrorsAreRecordedAsThemselvesWhateverTheFamily) {
  ASSERT_EQ(1, initialize("correct horse"));
  const int number1 = host().defineNumber("n");
  struct Case {
    const char* name;
    std::function<int()> act;
    std::string text;
  };
  const Case cases[] = {
      {"required text missing (null pointer)", [] { return host().call("KYRT_EndSession", {null()}); },
       "Argument sessionID with invalid value [error 2000]."},
      {"output of the wrong type: nothing sent",
       [&] { return host().call("KYRM_CreateQueue", {text(""), number(number1)}); },
       "Argument queueID with wrong type: expecting string [error 2000]."},
      {"output address missing: nothing sent",
       [] { return host().call("KYRM_GetQueueInfo", {text("q"), intOut(), null()}); },
       "Invalid output argument 'closed' [error 2000]."},
      {"session reference incomplete",
       [] { return host().call("KYRT_SetSessionReference", {text("s"), text("c"), text("")}); },
       "Argument workerQueue with invalid value [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server->journal().size();
    EXPECT_EQ(0, c.act());
    EXPECT_EQ(std::make_pair(2000, c.text), lastError());
    EXPECT_EQ(before, server->journal().size());
  }
}

TEST_F(RemoteExportFrameTest, ATimeOutIsRecordedWithTheFamilyCodeAndNotRepeated) {
  const Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore(1500);
  host().exported<int(DORVI::ICore*, const wchar_t*)>("KYR_SetConnection")(
      core.get(), KYRCommon::utf8StringToWide(server->uri()).c_str());
  ASSERT_EQ(1, initialize("correct horse"));
  ASSERT_EQ(true, server->control(fault("KYRMessagingService", "TerminateQueue", "silent", 1))["ok"]);
  const size_t before = calls("TerminateQueue").size();
  EXPECT_EQ(0, host().call("KYRM_TerminateQueue", {text("q-late")}));
  EXPECT_EQ(std::make_pair(2009, kRemoteTrouble), lastError());
  EXPECT_EQ(before + 1, calls("TerminateQueue").size());
  ASSERT_EQ(1, status("KYR_Finalize"));
  core->shutdown(true);
}

TEST_F(RemoteExportFrameTest, WithoutAnInstanceNothingIsRecorded) {
  const auto before = lastError();
  EXPECT_EQ(0, host().call("KYRM_TerminateQueue", {text("q")}));
  EXPECT_EQ(0, host().call("KYRT_SetSessionReference", {text("s"), text("c"), text("w")}));
  EXPECT_EQ(before, lastError());
}

// The stand-in KYR server on each transport the client's end point may name, the TLS ones with a certificate
// the run trusts through SSL_CERT_FILE.
class ServerRestart : public ClientTest, public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    ASSERT_TRUE(certificate_.made);
    if (const char* old = std::getenv("SSL_CERT_FILE")) trustedBefore_ = old;
    ::setenv("SSL_CERT_FILE", certificate_.cert().c_str(), 1);
    ClientTest::SetUp();
  }
  void TearDown() override {
    ClientTest::TearDown();
    if (trustedBefore_) {
      ::setenv("SSL_CERT_FILE", trustedBefore_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  std::shared_ptr<velmohost::StandInProcess> startServer() override {
    const bool web = GetParam().rfind("ws", 0) == 0;
    const bool tls = GetParam() == "ssl" || GetParam() == "wss";
    return std::make_shared<velmohost::StandInProcess>(
        KYR_STANDIN_PROGRAM, seedFile(), GetParam() + "://127.0.0.1:0" + (web ? "/ws-proxy/backend/" : ""),
        tls ? std::vector<std::string>{"--certificate", certificate_.cert(), "--key", certificate_.key()}
            : std::vector<std::string>{});
  }

private:
  kyrtest::LocalhostCertificate certificate_;
  std::optional<std::string> trustedBefore_;
};

// A server restart cuts the library's connection; the next export binds to the restarted server on the same
// end point and is answered, with no error left behind.
TEST_P(ServerRestart, TheNextExportIsAnsweredByTheRestartedServer) {
  ASSERT_EQ(1, initialize("correct horse"));
  const int queueHandle = host().defineString("queue", "");
  ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(queueHandle)})) << lastError().second;
  const std::string queue = host().stringValue(queueHandle);
  ASSERT_EQ(1, host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()}));
  ASSERT_EQ(server->control({{"restart", {{"downtimeMs", 0}}}}), nlohmann::json({{"ok", true}, {"uri", server->uri()}}));
  EXPECT_EQ(1, host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()})) << lastError().second;
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerRestart, ::testing::Values("tcp", "ssl", "ws", "wss"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Dates are read as the client computer's local time; Berlin keeps daylight saving in summer.
TEST(DateArgument, LocalDatesAndTimesAndTheirRefusals) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const wchar_t* text;
    std::int64_t seconds;  // -1: refused with message 1436
  };
  const Case cases[] = {
      {L"", 0},
      {L"2024-01-15", 1705273200},           // 2024-01-14 23:00 UTC
      {L"2024-07-01 12:00:00", 1719828000},  // summer time: 10:00 UTC
      {L"2024-01-01 12:00:00", 1704106800},  // winter time: 11:00 UTC
      {L"2024-02-30", 1709247600},           // runs on into 1 March
      {L"2100-01-01", 4102441200},           // far past 2038
      {L"2024-2-3", -1},                     // 8 characters
      {L"2024-1-1xx", -1},                   // trailing text
      {L"abcd-ef-gh", -1},
      {L"2024-13-01", -1},
      {L"2024-01-01 24:00:00", -1},
      {L"2024-01-01T12:00:00", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KYRCommon::wideStringToUtf8(c.text));
    if (c.seconds >= 0) {
      EXPECT_EQ(c.seconds, velmokyr::client::parseDateArgument(c.text));
    } else {
      EXPECT_EQ(std::make_pair(2000, "Date argument with invalid value '" + KYRCommon::wideStringToUtf8(c.text) +
                                         "' [error 2000]."),
                failureOf([&] { velmokyr::client::parseDateArgument(c.text); }));
    }
  }
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
