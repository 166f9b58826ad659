// The export frame's error table, driven through a storage export from the stand-in modelling system
// against the stand-in KYR server process: what each failure leaves as the last error, the ERROR event it
// writes, and what reached the server.

#include <chrono>
#include <functional>
#include <thread>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/TextConversion.h"
#include "ClientTestSupport.h"

namespace {

using namespace clienttest;

const std::string kTrouble = KYRCommon::wideStringToUtf8(kConnectionTimeOutText);
const std::string kPathText =
    "path contains invalid characters (one of '\"', '*', '<', '>', '?', '|', ':', or an ASCII control character)";

nlohmann::json fault(const std::string& method, const std::string& kind, int times, int code = 200) {
  return {{"fault",
           {{"service", "KYRStorageService"}, {"method", method}, {"kind", kind}, {"times", times}, {"code", code},
            {"text", "ticket no longer accepted"}}}};
}

class ExportFrameTest : public ClientTest {
protected:
  int createBucket(const std::string& path, const std::string& label) {
    return host().call("KYRS_CreateBucket", {text(path), text("/"), text(label), text("")});
  }
  // Waits (at most 5 s) until the server has no call under way.
  void settle() {
    for (int i = 0; i < 500 && server->control({{"underWay", true}})["underWay"] != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The ERROR events of the exports' logger.
  static std::vector<std::string> errors(const kyrtest::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events("KYR.Client.Library", "ERROR")) out.push_back(e.message);
    return out;
  }
};

// The faults of the remote call are shown on KYRS_UpdateBucket, whose repetition changes nothing at the
// server (a repeated create after a connection lost with the answer finds its own bucket: 409).
TEST_F(ExportFrameTest, EachFailureLeavesItsLastErrorItsEventAndWhatReachedTheServer) {
  const std::function<int()> update = [] {
    return host().call("KYRS_UpdateBucket", {text("private"), text("/"), text("")});
  };
  struct Case {
    const char* name;
    nlohmann::json serverFault;  // null: none
    std::function<int()> act;
    const char* method;  // the remote method the export calls
    int result;
    int code;
    std::string text;   // the last error's text after the call
    std::string event;  // the one ERROR event
    size_t attempts;    // calls of `method` the server saw
    size_t logins;      // sign-ins after the start's own
  };
  const Case cases[] = {
      {"lost connection once, then success", fault("UpdateBucket", "drop", 1), update, "UpdateBucket", 1, 0, "", "",
       2, 0},
      {"lost connection twice", fault("UpdateBucket", "drop", 2), update, "UpdateBucket", 0, 2000, kTrouble,
       "ConnectionLostException: " + kTrouble, 2, 0},
      // Right after two losses: the link was reset, so this call's first attempt reaches the server.
      {"server error 200 once: renewed ticket", fault("UpdateBucket", "error", 1), update, "UpdateBucket", 1, 0, "",
       "", 2, 1},
      {"server error 200 twice", fault("UpdateBucket", "error", 2), update, "UpdateBucket", 0, 200,
       "ticket no longer accepted", "Service Exception: ticket no longer accepted", 2, 1},
      {"other server error: not retried", fault("UpdateBucket", "error", 2, 403), update, "UpdateBucket", 0, 403,
       "ticket no longer accepted", "Service Exception: ticket no longer accepted", 1, 0},
      {"refused by the store", nullptr, [this] { return createBucket("missing", "b"); }, "CreateBucket", 0, 404,
       "", "Service Exception: ", 1, 0},
      {"invalid path characters: nothing sent", nullptr, [this] { return createBucket("projects/a?b", "b"); },
       "CreateBucket", 0, 2000, kPathText, "Exception: " + kPathText, 0, 0},
      {"missing required label: nothing sent", nullptr, [this] { return createBucket("projects", ""); },
       "CreateBucket", 0, 2000, "Argument label with invalid value [error 2000].",
       "Service Exception: Argument label with invalid value [error 2000].", 0, 0},
  };
  ASSERT_EQ(1, initialize("correct horse"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->control({{"clear", true}});
    if (!c.serverFault.is_null()) {
      ASSERT_EQ(true, server->control(c.serverFault)["ok"]);
    }
    const size_t loginsBefore = calls("Login").size();
    const size_t attemptsBefore = calls(c.method).size();
    const auto before = lastError();
    kyrtest::LogCapture log;
    EXPECT_EQ(c.result, c.act());
    // A dropped call's journal entry is written after the client saw the connection go.
    settle();
    EXPECT_EQ(c.attempts, calls(c.method).size() - attemptsBefore);
    EXPECT_EQ(c.logins, calls("Login").size() - loginsBefore);
    const auto after = lastError();
    const std::vector<std::string> events = errors(log);
    if (c.result == 1) {
      // A success leaves the last error as it was, also after a failure.
      EXPECT_EQ(before, after);
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].rfind(c.event, 0)) << events[0];
    EXPECT_EQ(c.code, after.first);
    if (c.text.empty()) {
      // The store's own text.
      EXPECT_EQ("Service Exception: " + after.second, events[0]);
    } else {
      EXPECT_EQ(c.text, after.second);
    }
    // A missing label fails before the export's INFO line.
    if (std::string(c.name).find("label") != std::string::npos) {
      EXPECT_FALSE(log.contains("KYRS_CreateBucket("));
    }
  }
  // The attempt after error 200 ran with a ticket other than the one before it.
  const auto attempts = calls("UpdateBucket");
  ASSERT_GE(attempts.size(), 6u);
  EXPECT_EQ("ok", attempts[1]["outcome"]);
  EXPECT_EQ("error 200", attempts[4]["outcome"]);
  EXPECT_EQ("ok", attempts[5]["outcome"]);
  EXPECT_NE(attempts[1]["ticket"], attempts[5]["ticket"]);
}

TEST_F(ExportFrameTest, TimeOutIsRecordedWithoutRetry) {
  // A caller's core with a short invocation time-out, so that the silent server ends the call soon.
  const Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore(1500);
  host().exported<int(DORVI::ICore*, const wchar_t*)>("KYR_SetConnection")(
      core.get(), KYRCommon::utf8StringToWide(server->uri()).c_str());
  ASSERT_EQ(1, initialize("correct horse"));
  ASSERT_EQ(true, server->control(fault("CreateBucket", "silent", 1))["ok"]);
  kyrtest::LogCapture log;
  EXPECT_EQ(0, createBucket("projects", "late"));
  EXPECT_EQ(std::make_pair(2000, kTrouble), lastError());
  EXPECT_EQ(std::vector<std::string>{"TimeoutException: " + kTrouble}, errors(log));
  EXPECT_EQ(1u, calls("CreateBucket").size());
  ASSERT_EQ(1, status("KYR_Finalize"));
  core->shutdown(true);
}

TEST_F(ExportFrameTest, WithoutAnInstanceNothingIsRecordedAndTheEventTellsWhy) {
  const auto before = lastError();
  kyrtest::LogCapture log;
  EXPECT_EQ(0, createBucket("projects", "b"));
  EXPECT_EQ(before, lastError());
  EXPECT_EQ(std::vector<std::string>{"Service Exception: KYR not initialized [error 2000]."}, errors(log));
  EXPECT_TRUE(calls("CreateBucket").empty());
}

}  // namespace
