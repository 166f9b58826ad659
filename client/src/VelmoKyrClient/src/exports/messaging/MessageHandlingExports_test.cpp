// The exports that tune the outgoing messages and look at the received requests, through the stand-in
// modelling system against the stand-in KYR server: the limits with their range texts raised in the model,
// the block count, and the queue of the request whose procedure runs.

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "LaunchTestSupport.h"
#include "messaging/ClientMsgQueue.h"
#include "messaging/ClientRequest.h"
#include "messaging/MessagingState.h"

namespace {

using namespace clienttest;
using launchtest::raisedErrors;

class MessageHandlingExportsTest : public SharedServerTest {
protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
  }
  size_t connectionsMade() { return calls("CreateConnection").size(); }
};

// A burst of requests leaves at the set rate, as the server saw them arrive (its journal notes each call's
// arrival on the machine's steady clock).
TEST_F(MessageHandlingExportsTest, ABurstArrivesAtTheSetRate) {
  ASSERT_EQ(1, host().call("KYRM_SetMaxMessagesPerSecond", {number(10)}));
  const int queueHandle = host().defineString("burstQueue", "");
  ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(queueHandle)})) << lastError().second;
  const std::string queue = host().stringValue(queueHandle);
  const int data = host().defineString("burstData", "x");
  constexpr size_t kBurst = 4;
  for (size_t k = 0; k < kBurst; ++k)
    ASSERT_EQ(1, host().call("KYRC_SendData", {text(queue), number(data), number(0)})) << lastError().second;
  std::vector<int64_t> arrivals;
  for (int i = 0; i < 500 && arrivals.size() < kBurst; ++i) {
    arrivals.clear();
    for (const auto& e : calls("SendAsyncMessage"))
      if (e["arguments"]["messageId"]["queueId"] == queue) arrivals.push_back(e["arrivedMs"].get<int64_t>());
    if (arrivals.size() < kBurst) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kBurst, arrivals.size());
  // 100 ms apart at the sender. One delivery held up on a busy machine shortens the gap after it (by 56 ms
  // seen at a load of 45) and lengthens the one before, so each gap is only checked to be no burst (a burst
  // arrives within a few milliseconds), and the whole run to take its time.
  for (size_t k = 1; k < kBurst; ++k) EXPECT_GE(arrivals[k] - arrivals[k - 1], 25) << k;
  EXPECT_GE(arrivals[kBurst - 1] - arrivals[0], int64_t{100} * (kBurst - 1) - 20);
}

TEST_F(MessageHandlingExportsTest, LimitsAreSetOnTheCurrentConnectionOrRaiseTheirRangeTextInTheModel) {
  const auto lastErrorBefore = lastError();
  const size_t connectionsBefore = connectionsMade();
  struct Case {
    const char* exportName;
    std::optional<int> argument;
    int result;
    const char* raised;  // null: nothing raised
  };
  const Case cases[] = {
      // The first one sets up the messaging connection.
      {"KYRM_GetMaxMessagesPerSecond", std::nullopt, 3, nullptr},
      {"KYRM_GetMaxMssageQueueSize", std::nullopt, 3, nullptr},
      {"KYRM_SetMaxMessageQueueSize", 0, 0, "the specified MaxQueueSize of 0 is not in the range (0, 100]"},
      {"KYRM_SetMaxMessageQueueSize", 101, 0, "the specified MaxQueueSize of 101 is not in the range (0, 100]"},
      {"KYRM_GetMaxMssageQueueSize", std::nullopt, 3, nullptr},
      {"KYRM_SetMaxMessageQueueSize", 1, 1, nullptr},
      {"KYRM_SetMaxMessageQueueSize", 100, 1, nullptr},
      {"KYRM_GetMaxMssageQueueSize", std::nullopt, 100, nullptr},
      {"KYRM_SetMaxMessagesPerSecond", 0, 0, "the specified MaxMessagesPerSecond of 0 is not in the range (0, 20]"},
      {"KYRM_SetMaxMessagesPerSecond", 21, 0, "the specified MaxMessagesPerSecond of 21 is not in the range (0, 20]"},
      {"KYRM_SetMaxMessagesPerSecond", -1, 0,
       "the specified MaxMessagesPerSecond of 18446744073709551615 is not in the range (0, 20]"},
      {"KYRM_SetMaxMessagesPerSecond", 20, 1, nullptr},
      {"KYRM_SetMaxMessagesPerSecond", 1, 1, nullptr},
      {"KYRM_SetMaxMessagesPerSecond", 10, 1, nullptr},
      {"KYRM_GetMaxMessagesPerSecond", std::nullopt, 10, nullptr},
      {"KYRM_SetMaxMessageQueueSize", -1, 0,
       "the specified MaxQueueSize of 18446744073709551615 is not in the range (0, 100]"},
      {"KYRM_GetMaxMssageQueueSize", std::nullopt, 100, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exportName) + (c.argument ? " " + std::to_string(*c.argument) : ""));
    const size_t raisedBefore = raisedErrors().size();
    EXPECT_EQ(c.result, host().call(c.exportName, c.argument ? std::vector<velmohost::Argument>{number(*c.argument)}
                                                             : std::vector<velmohost::Argument>{}));
    const auto raised = raisedErrors();
    if (c.raised == nullptr) {
      EXPECT_EQ(raisedBefore, raised.size());
    } else {
      ASSERT_EQ(raisedBefore + 1, raised.size());
      EXPECT_EQ(c.raised, raised.back().text);
      EXPECT_EQ("(none)", raised.back().category);
    }
  }
  // One connection for all of them; the failures went to the model, not to the last error.
  EXPECT_EQ(connectionsBefore + 1, connectionsMade());
  EXPECT_EQ(lastErrorBefore, lastError());

  // The next connection starts from the defaults.
  ASSERT_EQ(1, host().call("KYRM_TerminateConnection", {text("myConnection")}));
  EXPECT_EQ(3, host().call("KYRM_GetMaxMessagesPerSecond", {}));
  EXPECT_EQ(3, host().call("KYRM_GetMaxMssageQueueSize", {}));
  EXPECT_EQ(connectionsBefore + 2, connectionsMade());

  // Without an initialised library every one fails in the model.
  ASSERT_EQ(1, status("KYR_Finalize"));
  const size_t raisedBefore = raisedErrors().size();
  EXPECT_EQ(0, host().call("KYRM_GetMaxMessagesPerSecond", {}));
  EXPECT_EQ(0, host().call("KYRM_SetMaxMessageQueueSize", {number(5)}));
  const auto raised = raisedErrors();
  ASSERT_EQ(raisedBefore + 2, raised.size());
  EXPECT_EQ("KYR not initialized [error 2000].", raised.back().text);
}

TEST_F(MessageHandlingExportsTest, BlockCountFollowsBlocksAndUnblocksAndIsMinusOneWithoutALibrary) {
  struct Step {
    const char* exportName;
    int result;
  };
  const Step running[] = {
      {"KYRM_IncomingMessageBlockCount", 0}, {"KYRM_BlockIncomingMessages", 1},
      {"KYRM_BlockIncomingMessages", 1},     {"KYRM_IncomingMessageBlockCount", 2},
      {"KYRM_UnblockIncomingMessages", 1},   {"KYRM_IncomingMessageBlockCount", 1},
      {"KYRM_UnblockIncomingMessages", 1},   {"KYRM_UnblockIncomingMessages", 1},
      {"KYRM_IncomingMessageBlockCount", 0},
  };
  for (const Step& s : running) EXPECT_EQ(s.result, status(s.exportName)) << s.exportName;
  const size_t raisedBefore = raisedErrors().size();
  ASSERT_EQ(1, status("KYR_Finalize"));
  const Step finalized[] = {
      {"KYRM_BlockIncomingMessages", 0},
      {"KYRM_UnblockIncomingMessages", 0},
      {"KYRM_IncomingMessageBlockCount", -1},
  };
  for (const Step& s : finalized) EXPECT_EQ(s.result, status(s.exportName)) << s.exportName;
  EXPECT_EQ(raisedBefore, raisedErrors().size());
}

using velmokyr::client::ClientRequest;

// The model's library receives a request on its own queue from a second client (the test program's own
// core): the stand-in relays a message to the connections holding its queue other than the sender's.
class CurrentlyHandledQueueTest : public InstanceTest {
protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
    instance->ensureConnected();
    auto messaging = instance->getMessagingService();
    acks = messaging->CreateQueue(instance->getTicket(false), {}).queueID;
    messaging->AddQueueToConnection(instance->getTicket(false), acks.c_str(), instance->getConnectionId().c_str());
  }
  // Asks the model to run `procedure` on `queue` and waits (at most 10 s) for its acknowledgement's code;
  // -1 when none came.
  int runRequest(const std::string& queue, const std::wstring& procedure) {
    ClientRequest request;
    request.methodId = velmokyr::client::kMethodSendRunProcedure;
    request.identifier = procedure;
    request.timeOut = 60000;
    const std::wstring to = KYRCommon::utf8StringToWide(queue);
    auto message = velmokyr::client::buildRequestMessage(*core, L"", to.c_str(), request,
                                                         velmokyr::client::kRequestFlagAck, 7, acks.c_str());
    instance->getConnection()->SendAsyncMessage(instance->getTicket(false), message);
    auto ack = instance->messaging().incomingQueue()->dequeue(0, 0, acks.c_str(), 10000);
    if (!ack) return -1;
    return velmokyr::client::decodeClientRequest(*core, ack->message.messageBody).content.returnValue;
  }
  std::wstring acks;
};

using Hook = std::int32_t (*)(void*, std::int32_t);

TEST_F(CurrentlyHandledQueueTest, NamesTheRequestsQueueInsideItsProcedureAndNothingOutside) {
  const int queueHandle = host().defineString("queue", "");
  ASSERT_EQ(1, host().call("KYRM_CreateQueue", {text(""), number(queueHandle)}));
  const std::string queue = host().stringValue(queueHandle);
  ASSERT_EQ(1, host().call("KYRM_AddQueueToConnection", {text(queue), text("c")})) << lastError().second;

  // The procedure the request runs asks the library, from the thread that runs it, which queue it serves.
  const int inside = host().defineString("inside", "before");
  struct Probe {
    int handle;
    std::promise<std::pair<int, std::string>> seen;
    static std::int32_t run(void* self, std::int32_t) {
      auto* probe = static_cast<Probe*>(self);
      const int result = host().call("KYRM_CurrentlyHandledQueue", {number(probe->handle)});
      probe->seen.set_value({result, host().stringValue(probe->handle)});
      return 1;
    }
  } probe{inside, {}};
  const std::int32_t none[1] = {};
  ASSERT_NE(0, host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
                   "StandIn_DefineProcedure")("probe", L"probe", 0, none, 1));
  ASSERT_EQ(1, host().engineFunction<int(const char*, Hook, void*)>("StandIn_SetProcedureHook")("probe", &Probe::run,
                                                                                                &probe));
  const int outside = host().defineString("outside", "stale");
  EXPECT_EQ(1, host().call("KYRM_CurrentlyHandledQueue", {number(outside)}));
  EXPECT_EQ("", host().stringValue(outside));

  EXPECT_EQ(0, runRequest(queue, L"probe"));
  auto seen = probe.seen.get_future();
  ASSERT_EQ(std::future_status::ready, seen.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(std::make_pair(1, queue), seen.get());

  // Once the request is done the model is outside any request again.
  const int after = host().defineString("after", "stale");
  EXPECT_EQ(1, host().call("KYRM_CurrentlyHandledQueue", {number(after)}));
  EXPECT_EQ("", host().stringValue(after));

  // A handle that cannot take the text: refused, with the reason in the last error.
  EXPECT_EQ(0, host().call("KYRM_CurrentlyHandledQueue", {number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument queueName with invalid value [error 2000].")), lastError());
  EXPECT_EQ(0, host().call("KYRM_CurrentlyHandledQueue", {number(host().defineNumber("count"))}));
  EXPECT_EQ(2000, lastError().first);
}

}  // namespace
