// The remote-call export frame of the session, queue and connection exports: what each fault of the remote
// call leaves as the last error, per export family, driven through the stand-in modelling system against
// the stand-in KYR server; and the argument readers the families share.

#include <cstdlib>
#include <ctime>
#include <functional>

#include "KYRCommon/LastError.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"
#include "exports/RemoteExportFrame.h"
#include "exports/SetTestSupport.h"

namespace {

using namespace clienttest;

const std::string kTrouble = KYRCommon::wideStringToUtf8(kConnectionTimeOutText);

nlohmann::json fault(const std::string& service, const std::string& method, const std::string& kind, int times,
                     int code = 200) {
  return {{"fault",
           {{"service", service}, {"method", method}, {"kind", kind}, {"times", times}, {"code", code},
            {"text", "refused by the stand-in"}}}};
}

class RemoteExportFrameTest : public SharedServerTest {};

TEST_F(RemoteExportFrameTest, EachFamilyRecordsItsOwnCodeForConnectionFaultsAndTheServersForServerErrors) {
  ASSERT_EQ(1, initialize("correct horse"));
  const int clientRef = host().defineString("clientRef", "");
  const int queueHandle = host().defineString("queue", "");
  ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(queueHandle)}));
  const std::string queue = host().stringValue(queueHandle);
  const int queues = defineSet("queues", {queue});

  struct Family {
    const char* name;
    std::string service;
    std::string method;
    int failureCode;
    std::function<int()> act;
  };
  const Family families[] = {
      {"session", "KYRSessionManagerService", "GetRequestInfo", 2008,
       [&] {
         return host().call("KYRT_GetRequestInfo", {text("s-known"), number(clientRef), number(0), number(0),
                                                    intOut(), number(0), number(0), number(0), number(0), intOut(),
                                                    intOut()});
       }},
      {"queue", "KYRMessagingService", "GetQueueInfo", 2009,
       [&] { return host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()}); }},
      {"connection", "KYRMessagingService", "ClearMessageDatabase", 2010,
       [&] { return host().call("KYRM_ClearMessageDatabase", {number(queues)}); }},
  };
  struct Fault {
    const char* name;
    std::string kind;
    int times;
    int code;  // the server error's code
    int result;
    int recorded;  // -1: the family's code
    std::string text;
    size_t attempts;
  };
  const Fault faults[] = {
      {"lost connection once: repeated on a new connection", "drop", 1, 0, 1, 0, "", 2},
      {"lost connection twice", "drop", 2, 0, 0, -1, kTrouble, 2},
      {"ticket expired once: repeated with a new ticket", "error", 1, 200, 1, 0, "", 2},
      {"ticket expired twice", "error", 2, 200, 0, 200, "refused by the stand-in", 2},
      {"other server error: not repeated", "error", 1, 403, 0, 403, "refused by the stand-in", 1},
  };
  for (const Family& family : families) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(family.name) + ": " + f.name);
      ASSERT_EQ(true, server->control(fault(family.service, family.method, f.kind, f.times, f.code))["ok"]);
      const size_t before = calls(family.method).size();
      const auto errorBefore = lastError();
      EXPECT_EQ(f.result, family.act());
      for (int i = 0; i < 500 && server->control({{"underWay", true}})["underWay"] != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(f.attempts, calls(family.method).size() - before);
      if (f.result == 1) {
        EXPECT_EQ(errorBefore, lastError());
      } else {
        EXPECT_EQ(std::make_pair(f.recorded < 0 ? family.failureCode : f.recorded, f.text), lastError());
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
  EXPECT_EQ(std::make_pair(2009, kTrouble), lastError());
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
