// The client-request exports, through the stand-in modelling system against one stand-in KYR server for the
// suite: the flags and acknowledgement each sends (as the server's journal notes the message), their
// refusals before anything is queued, and the procedure handles they leave.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// Gives each test an initialized client and a queue of its own. The server and its journal are
// shared by the suite, so tests compare message counts with a count taken beforehand instead of
// expecting an empty journal.
class ClientRequestExportsTest : public SharedServerTest {
protected:
  // The new queue's id comes back through a string parameter of the model, which is why one is
  // defined first and read afterwards.
  void SetUp() override {
    SharedServerTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
    const int queueHandle = host().defineString("queue", "");
    ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(queueHandle)}));
    queue = host().stringValue(queueHandle);
  }
  // The prototype lists one type word per argument, in order: the tests use 20 for a string, 18
  // for an integer and 17 for a double. The arguments are then reachable by position, as in
  // "caller.0".
  int defineProcedure(const std::string& name, const std::vector<std::int32_t>& prototype) {
    return host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
        "StandIn_DefineProcedure")(name.c_str(), KYRCommon::utf8StringToWide(name).c_str(),
                                   static_cast<int>(prototype.size()), prototype.data(), 1);
  }
  // Procedure handles are counted apart from identifier handles, so a leak of either kind shows up
  // by itself.
  int openProcedureHandles() { return host().engineFunction<int()>("StandIn_OpenProcedureHandles")(); }
  // The messages the server took, once it has noted `count` of them (at most 5 s: a one-way call is
  // noted after the sender moved on).
  size_t sentCount(size_t count) {
    // 500 rounds of 10 ms make the 5 s. Running out of time is no error here: the real count is
    // returned, and the caller's comparison fails with it.
    for (int i = 0; i < 500 && calls("SendAsyncMessage").size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return calls("SendAsyncMessage").size();
  }
  // The last message the server took, as its journal notes it.
  nlohmann::json lastSent() {
    // With an empty journal this is a null JSON value, as back() on an empty list would be
    // undefined.
    const auto sent = calls("SendAsyncMessage");
    return sent.empty() ? nlohmann::json() : sent.back()["arguments"];
  }
  // Gives each of the set's first `count` elements a value in a numeric parameter over it.
  void fill(int parameter, int count) {
    // Elements are numbered from 1 and element k gets k + 0.5, so the first holds 1.5 and none
    // holds zero. A failed assertion leaves only this helper, not the test that called it.
    auto assign = host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
        "VelmoValueAssignW");
    for (std::int32_t k = 1; k <= count; ++k) {
      velmoifc_2_21::ValueRecordT<wchar_t> value{};
      value.Double = k + 0.5;
      ASSERT_EQ(1, assign(parameter, &k, &value));
    }
  }
  // Clears the variable even when a test stopped early in a cloud case, so that the next test's
  // instance does not start as a cloud one.
  void TearDown() override {
    SharedServerTest::TearDown();
    unsetenv("RUNNING_IN_CLOUD");
  }
  std::string queue;
};

// Runs each sender in its plain and acknowledged forms and compares what the server noted with the
// flags, method, reference and acknowledgement queue expected.
TEST_F(ClientRequestExportsTest, EachExportSendsItsFlagsAndAcknowledgement) {
  const int data = host().defineString("data", "payload");
  defineProcedure("noArguments", {});
  struct Case {
    const char* name;
    std::function<int()> act;
    int flags;
    int method;
    int reference;
    std::string ackQueue;
  };
  // The order of the rows matters: the checks after the loop pick the first and the fourth message
  // by position. The first row passes reference 7 but expects 0, because without an
  // acknowledgement queue the reference does not reach the message.
  const Case cases[] = {
      {"data without an acknowledgement queue",
       [&] { return host().call("KYRC_SendDataAck", {text(queue), number(data), number(0), number(7), text("")}); },
       0, 1, 0, ""},
      {"data with one", [&] {
         // The same call with a queue: flags 0 becomes 1, and reference 7 now arrives.
         return host().call("KYRC_SendDataAck", {text(queue), number(data), number(0), number(7), text("Q")});
       }, 1, 1, 7, "Q"},
      {"plain data", [&] { return host().call("KYRC_SendData", {text(queue), number(data), number(4)}); }, 4, 1, 0,
       ""},
      {"plain procedure run: always asks for an acknowledgement", [&] {
         // The time-out of -1 is the lowest value accepted, and is looked up in the journal after
         // the loop.
         return host().call("KYRC_SendRunProcedure",
                            {text(queue), text("noArguments"), number(-1), text(""), number(0)});
       }, 1, 2, 0, ""},
      {"stop: always priority", [&] { return host().call("KYRC_StopExecution", {text(queue), number(1), number(0)}); },
       2, 8, 0, ""},
      {"stop with an acknowledgement queue and the caller's bit", [&] {
         // The caller's 4 must survive beside the priority bit 2 and the acknowledgement bit 1,
         // which gives 7.
         return host().call("KYRC_StopExecutionAck", {text(queue), number(2), number(4), number(9), text("Q")});
       }, 7, 8, 9, "Q"},
  };
  // Earlier tests may have left messages in the journal, so positions are counted from here.
  const size_t first = calls("SendAsyncMessage").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = calls("SendAsyncMessage").size();
    ASSERT_EQ(1, c.act()) << lastError().second;
    // Waiting for this case's message before reading the last one keeps lastSent from returning
    // the previous case's.
    ASSERT_EQ(before + 1, sentCount(before + 1));
    const nlohmann::json sent = lastSent();
    EXPECT_EQ(c.flags, sent["flags"]);
    EXPECT_EQ(queue, sent["messageId"]["queueId"]);
    EXPECT_EQ(c.method, sent["body"]["methodId"]);
    EXPECT_EQ(c.reference, sent["body"]["ack"]["reference"]);
    EXPECT_EQ(c.ackQueue, sent["body"]["ack"]["ackQueue"]);
  }
  // Offset 0 is the first data case, sent under its identifier's name; offset 3 is the plain
  // procedure run.
  EXPECT_EQ("data", calls("SendAsyncMessage")[first]["arguments"]["body"]["identifier"]);
  EXPECT_EQ(-1, calls("SendAsyncMessage")[first + 3]["arguments"]["body"]["timeOut"]);
}

// Checks the refusals and the one accepted run of KYRC_SendRunProcedureAck, then the prototype
// check, and after each call that no handle stays open.
TEST_F(ClientRequestExportsTest, ProcedureRunsCarryTheCallersArgumentsAndRefuseMismatchesWithoutLeakingHandles) {
  // Each prototype differs from the target's in one way. "lastDiffers" agrees on the first
  // argument and departs only on the second, 18 against 17, so comparing counts or first types
  // alone would let it through.
  defineProcedure("target", {20, 18});
  defineProcedure("caller", {20, 18});
  defineProcedure("lastDiffers", {20, 17});
  defineProcedure("oneString", {20});
  defineProcedure("oneInteger", {18});
  struct Case {
    const char* name;
    const char* procedure;
    int timeOut;
    const char* caller;
    int result;
    std::string text;  // the last error after a refusal
  };
  // Only the last row is sent. The row for the missing procedure leaves its text empty, which
  // skips the comparison of the last error.
  const Case cases[] = {
      {"time-out below -1", "target", -2, "caller", 0, "Please inform a valid time-out value [error 2000]."},
      {"arguments but no caller", "target", 0, "", 0,
       "A caller procedure is necessary to pass procedure arguments [error 2000]."},
      {"the last argument's type differs", "target", 0, "lastDiffers", 0,
       "Caller arguments do not match procedure arguments [error 2000]."},
      {"another count", "target", 0, "oneString", 0,
       "Caller arguments do not match procedure arguments [error 2000]."},
      {"a procedure the model does not have", "missing", 0, "caller", 0, ""},
      {"fitting caller", "target", 1000, "caller", 1, ""},
  };
  // The caller's arguments hold values, which the request carries.
  for (const char* argument : {"caller.0", "caller.1"}) {
    const int handle = handleOf(argument);
    std::wstring textValue = L"five";
    velmoifc_2_21::ValueRecordT<wchar_t> value{};
    if (std::string(argument) == "caller.0") {
      // The length includes the terminating null: "five" has 4 characters, so 5 is passed.
      value.Length = static_cast<std::int32_t>(textValue.size() + 1);
      value.String = &textValue[0];
    } else {
      value.Int = 5;
    }
    host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
        "VelmoValueAssignW")(handle, nullptr, &value);
    // Deleted before the baseline below is taken, so that the test's own handles do not count in
    // it.
    host().engineFunction<int(std::int32_t)>("VelmoIdentifierHandleDelete")(handle);
  }
  // Taken after the setup: each case must bring the number of open identifier handles back to
  // exactly this.
  const int handlesBefore = host().engineFunction<int()>("StandIn_OpenHandles")();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = calls("SendAsyncMessage").size();
    EXPECT_EQ(c.result, host().call("KYRC_SendRunProcedureAck", {text(queue), text(c.procedure), number(c.timeOut),
                                                                text(c.caller), number(0), number(3), text("A")}))
        << lastError().second;
    // Checked for refusals and for the accepted run alike, since a mismatch is found while the
    // caller's procedure is open.
    EXPECT_EQ(0, openProcedureHandles());
    EXPECT_EQ(handlesBefore, host().engineFunction<int()>("StandIn_OpenHandles")());
    if (c.result == 0) {
      EXPECT_EQ(before, calls("SendAsyncMessage").size());
      if (!c.text.empty()) {
        EXPECT_EQ(std::make_pair(2000, c.text), lastError());
      }
    }
  }
  // Found by its procedure: a message of the suite's previous test may reach the shared server's journal
  // after this test has begun.
  nlohmann::json sent;
  // Polls for up to 5 s, because the server may note the message after the export has returned.
  for (int i = 0; i < 500 && sent.is_null(); ++i) {
    for (const auto& e : calls("SendAsyncMessage")) {
      const nlohmann::json& body = e["arguments"]["body"];
      // The is_object test has to come first, as value() throws on JSON that is not an object.
      if (body.is_object() && body.value("identifier", std::string()) == "target") sent = e["arguments"];
    }
    if (sent.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(sent.is_null());
  // The call passed flags 0; the 1 is the acknowledgement bit.
  EXPECT_EQ(1, sent["flags"]);
  EXPECT_EQ("target", sent["body"]["identifier"]);
  EXPECT_EQ(2u, sent["body"]["arguments"].size());
  EXPECT_EQ(1000, sent["body"]["timeOut"]);

  struct Prototype {
    const char* procedure;
    int result;
  };
  // Only exactly one string argument qualifies: "target" also begins with a string but has a
  // second argument. The missing procedure comes last so that the error checked after the loop is
  // its own.
  for (const Prototype& p : {Prototype{"oneString", 1}, Prototype{"oneInteger", 0}, Prototype{"target", 0},
                             Prototype{"missing", 0}}) {
    SCOPED_TRACE(p.procedure);
    EXPECT_EQ(p.result, host().call("KYRC_CheckCallBackProcedurePrototype", {text(p.procedure)}));
    EXPECT_EQ(0, openProcedureHandles());
  }
  EXPECT_EQ(2001, lastError().first);
}

// An argument of more values than a delegated call carries is refused in the cloud, with the reason as the
// last error and nothing sent, and sent whole after a WARN line on premises; 1000 values pass quietly.
TEST_F(ClientRequestExportsTest, MoreThan1000ValuesAreRefusedInTheCloudAndSentWithAWarningOnPremises) {
  // 1001 elements are one more than the limit of 1000, which lets the same set serve both sides of
  // it.
  std::vector<std::string> elements;
  for (int k = 1; k <= 1001; ++k) elements.push_back("e" + std::to_string(k));
  defineSet("i", elements);
  const int big = defineIndexed("big", 1, "i");
  fill(big, 1001);
  const int full = defineIndexed("full", 1, "i");
  // Over the same set of 1001 elements but with only 1000 values filled in: this one must pass, so
  // it is the values that count and not the size of the set.
  fill(full, 1000);
  constexpr std::int32_t kNumber = 17;  // a double argument, here one over "i"
  defineProcedure("target", {kNumber});
  defineProcedure("caller", {kNumber});
  // Puts the caller's argument over the set "i"; as a scalar it could not hold the 1001 values
  // assigned below.
  ASSERT_EQ(1, host().engineFunction<int(const char*, const char*, std::int32_t, const char*)>(
                   "StandIn_SetIdentifierDomain")("caller.0", "i\n", -1, nullptr));
  const int argument = handleOf("caller.0");
  fill(argument, 1001);
  host().engineFunction<int(std::int32_t)>("VelmoIdentifierHandleDelete")(argument);

  const auto sendData = [&](int identifier) {
    return host().call("KYRC_SendDataAck", {text(queue), number(identifier), number(0), number(1), text("")});
  };
  const auto runProcedure = [&] {
    return host().call("KYRC_SendRunProcedureAck",
                       {text(queue), text("target"), number(0), text("caller"), number(0), number(1), text("")});
  };
  // The same wording is expected as the last error in the cloud and as the log line on premises,
  // here without the "[error 2000]" ending that other refusals have.
  const auto limitText = [](const std::string& name) {
    return "argument '" + name +
           "' has cardinality 1001 while the maximum cardinality for delegating calls is 1000 per argument";
  };
  struct Case {
    const char* name;
    bool cloud;
    std::function<int()> act;
    std::string refusal;  // empty: sent
    std::string warning;  // the WARN line on premises, empty for none
  };
  // Each row has either a refusal or a successful send, the latter with or without a warning. The
  // row with 1000 values runs in the cloud, where one value more would be refused.
  const Case cases[] = {
      {"data in the cloud", true, [&] { return sendData(big); }, limitText("big"), ""},
      {"data on premises", false, [&] { return sendData(big); }, "", limitText("big")},
      {"1000 values in the cloud", true, [&] { return sendData(full); }, "", ""},
      {"procedure argument in the cloud", true, runProcedure, limitText("caller.0"), ""},
      {"procedure argument on premises", false, runProcedure, "", limitText("caller.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable has to be set or removed before the client is initialized again below, since
    // the running instance keeps its earlier decision.
    if (c.cloud) {
      setenv("RUNNING_IN_CLOUD", "1", 1);
    } else {
      unsetenv("RUNNING_IN_CLOUD");
    }
    // The instance learns its environment once: a new one for each case.
    ASSERT_EQ(1, status("KYR_Finalize"));
    ASSERT_EQ(1, initialize("correct horse"));
    // Makes sure the setting took hold, so that a case cannot pass in the wrong mode.
    ASSERT_EQ(c.cloud ? 1 : 0, host().call("KYR_IsRunningOnCloud", {}));
    const size_t before = calls("SendAsyncMessage").size();
    // Created after the restart and anew for each case, so warnings of an earlier case are not
    // counted.
    kyrtest::LogCapture log;
    if (!c.refusal.empty()) {
      EXPECT_EQ(0, c.act());
      EXPECT_EQ(std::make_pair(2000, c.refusal), lastError());
      EXPECT_EQ(before, sentCount(before));
      continue;
    }
    ASSERT_EQ(1, c.act()) << lastError().second;
    ASSERT_EQ(before + 1, sentCount(before + 1));
    // The name is a plain character pointer; wrapping the literal in std::string makes this
    // compare the text and not the addresses. Apart from that row, all 1001 values must arrive.
    EXPECT_EQ(c.name == std::string("1000 values in the cloud") ? 1000 : 1001,
              lastSent()["body"]["arguments"][0]["card"]);
    std::vector<std::string> warnings;
    for (const auto& e : log.events("KYR.Client.DataTransfer", "WARN")) warnings.push_back(e.message);
    // Comparing whole lists catches a missing warning, a repeated one and an unexpected one alike.
    EXPECT_EQ(c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}, warnings);
  }
}

// Covers an empty queue, a null queue and a client that has been finalized; the first two must
// leave the message count as it was.
TEST_F(ClientRequestExportsTest, RefusalsComeBeforeAnythingIsQueued) {
  const size_t before = calls("SendAsyncMessage").size();
  EXPECT_EQ(0, host().call("KYRC_SendData", {text(""), number(0), number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument queueID with invalid value [error 2000].")), lastError());
  EXPECT_EQ(0, host().call("KYRC_StopExecution", {null(), number(1), number(0)}));
  EXPECT_EQ(before, calls("SendAsyncMessage").size());
  ASSERT_EQ(1, status("KYR_Finalize"));
  // Read after finalizing, so that the next check shows the refused call returning 0 without
  // replacing the last error.
  const auto untouched = lastError();
  EXPECT_EQ(0, host().call("KYRC_StopExecution", {text(queue), number(1), number(0)}));
  EXPECT_EQ(untouched, lastError());
}

// With nothing waiting the waits return at once, and the runtime errors output is emptied.
TEST_F(ClientRequestExportsTest, WaitingWithNothingToRunReturnsAtOnce) {
  // Starts with a text in it, so that finding it empty later proves the wait cleared it.
  const int runtimeErrors = host().defineString("runtimeErrors", "stale");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, host().call("KYRM_WaitForUnhandledMessage", {number(0)}));
  EXPECT_EQ(0, host().call("KYRM_WaitForMessages", {text(queue), number(4), number(0), number(runtimeErrors)}));
  // A generous bound: it only has to tell an immediate return from the 4 passed as a wait above.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ("", host().stringValue(runtimeErrors));
  // A refused output handle is reported, never raised into the model.
  EXPECT_EQ(-1, host().call("KYRM_WaitForMessages", {text(queue), number(0), number(0), number(0)}));
  // Handle 0 was passed for the runtime errors output. The -1 sets this failure apart from the 0
  // returned when nothing was waiting.
  EXPECT_EQ(std::make_pair(2000, std::string("Argument runtimeErrors with invalid value [error 2000].")),
            lastError());
}

}  // namespace
