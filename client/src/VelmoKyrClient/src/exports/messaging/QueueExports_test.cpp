// The queue and connection exports, through the stand-in modelling system against one stand-in KYR server
// for the suite.

#include <functional>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "SetTestSupport.h"
#include "testing/Eventually.h"

namespace {

using namespace clienttest;

// The caller's request bit that keeps a message for the waiting exports (the dispatch thread leaves it).
constexpr int kWaitingExportsOnly = 4;

class QueueExportsTest : public SharedServerTest {
protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
    queueHandle = host().defineString("queue", "");
    connection = host().defineString("connection", "");
  }
  std::string createQueue(const std::string& authorization = "") {
    EXPECT_EQ(1, host().call("KYRM_CreateQueue", {text(authorization), number(queueHandle)}));
    return host().stringValue(queueHandle);
  }
  int defineProcedure(const std::string& name, const std::vector<std::int32_t>& prototype) {
    return host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
        "StandIn_DefineProcedure")(name.c_str(), KYRCommon::utf8StringToWide(name).c_str(),
                                   static_cast<int>(prototype.size()), prototype.data(), 1);
  }
  int openProcedureHandles() { return host().engineFunction<int()>("StandIn_OpenProcedureHandles")(); }
  int runs(const std::string& procedure) {
    return host().engineFunction<int(const char*)>("StandIn_ProcedureRuns")(procedure.c_str());
  }
  // The connection ids the server saw for AddQueueToConnection calls of `queue`.
  std::vector<std::string> attachments(const std::string& queue) {
    std::vector<std::string> out;
    for (const auto& c : calls("AddQueueToConnection"))
      if (c["arguments"]["queueId"] == queue) out.push_back(c["arguments"]["connectionId"]);
    return out;
  }
  int queueHandle = 0;
  int connection = 0;
};

TEST_F(QueueExportsTest, AQueueIsCreatedWithTheCreatorsRightsAuthorisedAskedAfterAndTerminated) {
  const std::string queue = createQueue();
  ASSERT_FALSE(queue.empty());
  EXPECT_EQ(1, calls("CreateQueue").back()["arguments"]["auth"]);
  const int auth = host().defineString("auth", "");
  ASSERT_EQ(1, host().call("KYRM_GetQueueAuthorization", {text(queue), number(auth)}));
  EXPECT_EQ("#7+42", host().stringValue(auth));
  ASSERT_EQ(1, host().call("KYRM_UpdateQueueAuthorization", {text(queue), text("#7+42#1-30")}));
  ASSERT_EQ(1, host().call("KYRM_GetQueueAuthorization", {text(queue), number(auth)}));
  EXPECT_EQ("#7+42#1-30", host().stringValue(auth));

  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()}, &outs));
  EXPECT_EQ((std::vector<int>{0, 0}), outs);
  ASSERT_EQ(1, host().call("KYRM_TerminateQueue", {text(queue)}));
  // The stand-in forgets a terminated queue.
  EXPECT_EQ(0, host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()}));
  EXPECT_EQ(404, lastError().first);

  // Refusals before anything is sent.
  const size_t before = server->journal().size();
  EXPECT_EQ(0, host().call("KYRM_GetQueueInfo", {text(""), intOut(), intOut()}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument queueID with invalid value [error 2000].")), lastError());
  EXPECT_EQ(0, host().call("KYRM_CreateQueue", {text(""), number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument queueID with invalid value [error 2000].")), lastError());
  EXPECT_EQ(0, host().call("KYRM_ClearMessageDatabase", {number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument setHandle with invalid value [error 2000].")), lastError());
  // An empty set asks nothing either.
  EXPECT_EQ(1, host().call("KYRM_ClearMessageDatabase", {number(defineSet("noQueues"))}));
  EXPECT_EQ(before, server->journal().size());

  const int queues = defineSet("queues", {queue, "q-other"});
  ASSERT_EQ(1, host().call("KYRM_ClearMessageDatabase", {number(queues)}));
  ASSERT_EQ(1u, calls("ClearMessageDatabase").size());
  const auto cleared = calls("ClearMessageDatabase").back()["arguments"];
  EXPECT_EQ((std::vector<std::string>{queue, "q-other"}), cleared["queueList"].get<std::vector<std::string>>());
  EXPECT_EQ(0, cleared["throwIfNonExisting"]);
}

TEST_F(QueueExportsTest, TheCallBackPrototypeIsCheckedAlwaysAndNoProcedureHandleIsLeft) {
  defineProcedure("twoArguments", {20, 18});
  defineProcedure("secondIsText", {20, 20, 18});
  defineProcedure("gate", {20, 18, 18});
  struct Case {
    const char* procedure;
    int result;
    int code;
    std::string text;
    int open;  // procedure handles open afterwards: the installed call-back's only
  };
  const Case cases[] = {
      {"twoArguments", 0, 2010, "Unexpected number of arguments in procedure 'twoArguments' [error 2010].", 0},
      {"secondIsText", 0, 2010, "Incompatible call-back procedure: argument 2 must be integer [error 2010].", 0},
      {"gate", 1, 0, "", 1},
      // With a connection in place the prototype is still examined; the installed one stays.
      {"secondIsText", 0, 2010, "Incompatible call-back procedure: argument 2 must be integer [error 2010].", 1},
      // Installed again: the processor lets the one it held go.
      {"gate", 1, 0, "", 1},
  };
  const size_t connectionsBefore = calls("CreateConnection").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    EXPECT_EQ(c.result, host().call("KYRM_CreateConnection", {number(connection), text(c.procedure)}));
    EXPECT_EQ(c.open, openProcedureHandles());
    if (c.result == 1) {
      EXPECT_EQ("myConnection", host().stringValue(connection));
    } else {
      EXPECT_EQ(std::make_pair(c.code, c.text), lastError());
      EXPECT_EQ("", host().stringValue(connection));
    }
  }
  // One connection was made, by the first fitting procedure.
  EXPECT_EQ(1u, calls("CreateConnection").size() - connectionsBefore);
  EXPECT_EQ(0, host().call("KYRM_CreateConnection", {number(connection), text("noSuchProcedure")}));
  EXPECT_EQ(2001, lastError().first);
  EXPECT_EQ(1, openProcedureHandles());
  // Finalizing releases the call-back.
  ASSERT_EQ(1, status("KYR_Finalize"));
  EXPECT_EQ(0, openProcedureHandles());
}

TEST_F(QueueExportsTest, AttachedQueuesFollowTheConnectionAcrossALostLinkAndEndWithIt) {
  const std::string first = createQueue();
  const std::string second = createQueue();
  // Without a connection terminating does nothing and keeps the last error.
  ASSERT_EQ(0, host().call("KYRM_GetQueueInfo", {text(""), intOut(), intOut()}));
  const auto before = lastError();
  EXPECT_EQ(1, host().call("KYRM_TerminateConnection", {text("anything")}));
  EXPECT_EQ(before, lastError());

  EXPECT_EQ(0, host().call("KYRM_AddQueueToConnection", {text(first), text("")}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument connectionID with invalid value [error 2000].")), lastError());
  ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(first), text("whatever the model calls it")}));
  const std::vector<std::string> firstAttach = attachments(first);
  ASSERT_EQ(1u, firstAttach.size());
  EXPECT_FALSE(firstAttach[0].empty());

  // The link is lost while the second queue is attached: the repeated call attaches it to the new
  // connection, which got the first queue back before.
  ASSERT_EQ(true, server->control({{"fault",
                                    {{"service", "KYRMessagingService"}, {"method", "AddQueueToConnection"},
                                     {"kind", "drop"}, {"times", 1}}}})["ok"]);
  ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(second), text("c")})) << lastError().second;
  const std::vector<std::string> firstAgain = attachments(first);
  const std::vector<std::string> secondAttach = attachments(second);
  ASSERT_GE(secondAttach.size(), 1u);
  EXPECT_FALSE(secondAttach.back().empty());
  EXPECT_NE(firstAttach[0], secondAttach.back());
  EXPECT_EQ(secondAttach.back(), firstAgain.back());

  // Removing takes the queue off the connection and out of what a new connection gets back.
  ASSERT_EQ(1, host().call("KYRM_RemoveQueueFromConnection", {text(second), text("c")}));
  EXPECT_EQ(secondAttach.back(), calls("RemoveQueueFromConnection").back()["arguments"]["connectionId"]);

  // Terminating ends the connection and the list: a new attachment makes a connection with that queue only.
  const size_t terminations = calls("TerminateConnection").size();
  ASSERT_EQ(1, host().call("KYRM_TerminateConnection", {text("c")}));
  EXPECT_EQ(terminations + 1, calls("TerminateConnection").size());
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
  const size_t firstCount = attachments(first).size();
  ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(second), text("c")}));
  EXPECT_EQ(firstCount, attachments(first).size());
  EXPECT_NE(secondAttach.back(), attachments(second).back());
}

// Requests kept for the waiting exports, three of them waiting at once: one wait that does not wait runs them
// all and answers 1; the next finds none and answers 0.
TEST_F(QueueExportsTest, AWaitForUnhandledMessagesRunsEveryOneAlreadyWaiting) {
  defineProcedure("tick", {});
  const std::string queue = createQueue();
  // Sent while no connection holds the queue, the requests stay at the server until attaching the queue
  // hands them over together.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, host().call("KYRC_SendRunProcedure",
                             {text(queue), text("tick"), number(-1), text(""), number(kWaitingExportsOnly)}))
        << lastError().second;
  }
  ASSERT_TRUE(kyrtest::eventually([&] {
    std::vector<int> outs;
    host().call("KYRM_GetQueueInfo", {text(queue), intOut(), intOut()}, &outs);
    return !outs.empty() && outs[0] == 3;
  }));
  {
    const AllLevels allLevels;
    kyrtest::LogCapture log;
    ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(queue), text("c")}));
    ASSERT_TRUE(kyrtest::eventually([&] { return log.contains("enqueue: queue length = 3"); }));
  }
  EXPECT_EQ(0, runs("tick"));
  EXPECT_EQ(1, host().call("KYRM_WaitForUnhandledMessage", {number(0)}));
  EXPECT_EQ(3, runs("tick"));
  EXPECT_EQ(0, host().call("KYRM_WaitForUnhandledMessage", {number(0)}));
  EXPECT_EQ(3, runs("tick"));
}

// A request sent to a queue this model's own connection holds comes back to this model, whose waiting export
// runs it: "another running client, or this one".
TEST_F(QueueExportsTest, ARequestToAQueueOfItsOwnConnectionRunsInThisModel) {
  defineProcedure("tock", {});
  const std::string queue = createQueue();
  ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(queue), text("c")})) << lastError().second;
  ASSERT_EQ(1, host().call("KYRC_SendRunProcedure",
                           {text(queue), text("tock"), number(-1), text(""), number(kWaitingExportsOnly)}))
      << lastError().second;
  const int runtimeErrors = host().defineString("runtimeErrors", "stale");
  EXPECT_EQ(1, host().call("KYRM_WaitForMessages",
                           {text(queue), number(kWaitingExportsOnly), number(5000), number(runtimeErrors)}));
  EXPECT_EQ("", host().stringValue(runtimeErrors));
  EXPECT_EQ(1, runs("tock"));
}

// When the connection the waits need cannot be made, both answer -1 (the runtime errors output emptied)
// and say why; once the server takes connections again, a wait makes one.
TEST_F(QueueExportsTest, WaitsAnswerMinusOneWhenNoConnectionCanBeMade) {
  // Each case's own output, holding a stale text before the wait.
  int runtimeErrors = 0;
  int outputs = 0;
  struct Wait {
    const char* name;
    bool reportsRuntimeErrors;
    std::function<int()> act;
  };
  const Wait waits[] = {
      {"KYRM_WaitForUnhandledMessage", false,
       [] { return host().call("KYRM_WaitForUnhandledMessage", {number(0)}); }},
      {"KYRM_WaitForMessages", true,
       [&] { return host().call("KYRM_WaitForMessages", {text(""), number(0), number(0), number(runtimeErrors)}); }},
  };
  struct Refusal {
    const char* name;
    std::string kind;
    int times;
    size_t attempts;
  };
  const Refusal refusals[] = {
      {"the server refuses the connection", "error", 1, 1},
      {"the link is lost twice", "drop", 2, 2},
  };
  for (const Wait& wait : waits) {
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(std::string(wait.name) + ": " + refusal.name);
      ASSERT_EQ(1, host().call("KYRM_TerminateConnection", {text("c")}));
      ASSERT_EQ(true, server->control({{"fault",
                                        {{"service", "KYRMessagingService"}, {"method", "CreateConnection"},
                                         {"kind", refusal.kind}, {"times", refusal.times}, {"code", 403}}}})["ok"]);
      runtimeErrors = host().defineString("runtimeErrors" + std::to_string(++outputs), "stale");
      const size_t before = calls("CreateConnection").size();
      kyrtest::LogCapture log;
      EXPECT_EQ(-1, wait.act());
      EXPECT_TRUE(log.contains(std::string(wait.name) + ": unable to setup new connection"));
      EXPECT_EQ(wait.reportsRuntimeErrors ? "" : "stale", host().stringValue(runtimeErrors));
      EXPECT_TRUE(kyrtest::eventually([&] { return calls("CreateConnection").size() == before + refusal.attempts; }));
      server->control({{"clear", true}});
    }
    const size_t before = calls("CreateConnection").size();
    EXPECT_EQ(0, wait.act());
    EXPECT_EQ(before + 1, calls("CreateConnection").size());
  }
}

}  // namespace
