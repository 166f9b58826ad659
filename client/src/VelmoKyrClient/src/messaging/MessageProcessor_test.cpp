// The message processor and the received requests, in the test program's own client core over the
// stand-in engine, against the stand-in KYR server: a second connection of the same client sends requests
// to a queue on the instance's connection and collects the acknowledgements on a queue of its own.

#include "messaging/MessageProcessor.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ClientTestSupport.h"
#include "messaging/ClientRequest.h"
#include "messaging/MessagingState.h"
#include "messaging/TaskSync.h"
#include "model/DataTransfer.h"
#include "model/ModelInterface.h"

namespace {

using namespace clienttest;
using namespace velmokyr::client;
using Clock = std::chrono::steady_clock;

long long processorElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

KYRValueArray scalar(double value) {
  KYRValueArray a;
  a.dataType = 0;
  a.dataStorage = 1;
  a.card = 1;
  a.tuple.resize(1);
  a.doubleValue = {value};
  return a;
}

KYRValueArray text(const std::wstring& value) {
  KYRValueArray a;
  a.dataType = 0;
  a.dataStorage = 4;
  a.card = 1;
  a.tuple.resize(1);
  a.stringValue = {value};
  return a;
}

using Hook = std::int32_t (*)(void*, std::int32_t);

// A procedure body the test gives the stand-in engine: any callable, run on the engine's running thread.
struct Body {
  std::function<std::int32_t(std::int32_t)> run;
  static std::int32_t call(void* self, std::int32_t run) { return static_cast<Body*>(self)->run(run); }
};

struct Ack {
  int reference = -1;
  int code = -1;
  std::string text;
};

class ProcessorTest : public InstanceTest {
protected:
  void SetUp() override {
    InstanceTest::SetUp();
    instance->ensureConnected();
    senderQueue = std::make_shared<ClientMsgQueue>();
    sender = IConnection::create(senderQueue, *instance);
    requests = newQueue(instance->getConnectionId());
    acks = newQueue(sender->getConnectionId());
    processor = std::make_unique<MessageProcessor>(instance->messaging().incomingQueue(),
                                                   [this] { return instance; });
  }
  void TearDown() override {
    processor.reset();
    sender->terminate(false);
    InstanceTest::TearDown();
  }
  std::wstring newQueue(const std::wstring& connection) {
    auto messaging = instance->getMessagingService();
    const std::wstring queue = messaging->CreateQueue(instance->getTicket(false), {}).queueID;
    messaging->AddQueueToConnection(instance->getTicket(false), queue.c_str(), connection.c_str());
    return queue;
  }
  void send(ClientRequest request, int flags, int reference = 7) {
    auto message = buildRequestMessage(*core, L"", requests.c_str(), request, flags, reference, acks.c_str());
    sender->SendAsyncMessage(instance->getTicket(false), message);
  }
  void sendData(const std::wstring& name, std::vector<KYRValueArray> arguments, int flags = 1) {
    ClientRequest r;
    r.methodId = kMethodSendData;
    r.identifier = name;
    r.arguments = std::move(arguments);
    send(r, flags);
  }
  void runProcedure(const std::wstring& name, std::vector<KYRValueArray> arguments, int flags = 1) {
    ClientRequest r;
    r.methodId = kMethodSendRunProcedure;
    r.identifier = name;
    r.arguments = std::move(arguments);
    r.timeOut = 120000;
    send(r, flags);
  }
  void stopExecution(int type, int flags) {
    ClientRequest r;
    r.methodId = kMethodStopExecution;
    r.type = type;
    send(r, flags);
  }
  // The next acknowledgement, or reference -1 when none came within the time.
  Ack nextAck(int waitMs = 5000) {
    Ack ack;
    auto m = senderQueue->dequeue(0, 0, acks.c_str(), waitMs);
    if (!m) return ack;
    const ClientRequest body = decodeClientRequest(*core, m->message.messageBody);
    EXPECT_EQ(kMethodSendAck, body.methodId);
    ack.reference = body.content.reference;
    ack.code = body.content.returnValue;
    ack.text = KYRCommon::wideStringToUtf8(body.content.errorMessage);
    return ack;
  }
  // Waits until the incoming queue holds `count` messages.
  bool incoming(size_t count) {
    const auto start = Clock::now();
    while (instance->messaging().incomingQueue()->size() < count && processorElapsedMs(start) < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return instance->messaging().incomingQueue()->size() == count;
  }
  void defineProcedure(const std::string& name, std::vector<std::int32_t> prototype, Body* body = nullptr) {
    const std::wstring wide(name.begin(), name.end());
    ASSERT_NE(0, host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
                     "StandIn_DefineProcedure")(name.c_str(), wide.c_str(), static_cast<int>(prototype.size()),
                                                prototype.data(), 1));
    if (body != nullptr) {
      ASSERT_EQ(1, host().engineFunction<int(const char*, Hook, void*)>("StandIn_SetProcedureHook")(
                       name.c_str(), &Body::call, body));
    }
  }
  int procedureRuns(const std::string& name) {
    return host().engineFunction<int(const char*)>("StandIn_ProcedureRuns")(name.c_str());
  }
  void setVersion(int a, int b, int c, int d) {
    host().engineFunction<void(std::int32_t, std::int32_t, std::int32_t, std::int32_t)>("StandIn_SetVersionNumber")(
        a, b, c, d);
  }
  // A stop of type 1 records an interrupted case in a managed session; these let it find nothing to record.
  void defineSessionProcedures() {
    defineProcedure("kyr::session::OptimizeCurrentCase", {4, 4, 4, 4});
    defineProcedure("kyr::session::OptimizeCurrentCaseInterrupted", {4, 4});
  }
  double numberOf(const std::string& name) {
    const std::wstring wide(name.begin(), name.end());
    int handle = 0;
    EXPECT_EQ(1, requireVelmo().VelmoIdentifierHandleCreate(wide.c_str(), nullptr, nullptr, 0, &handle));
    KYRValueArray array;
    std::wstring read;
    getKYRValueFromHandle(handle, array, read, false);
    requireVelmo().VelmoIdentifierHandleDelete(handle);
    return array.doubleValue.empty() ? -1 : array.doubleValue[0];
  }

  std::shared_ptr<ClientMsgQueue> senderQueue;
  std::shared_ptr<IConnection> sender;
  std::wstring requests;
  std::wstring acks;
  std::unique_ptr<MessageProcessor> processor;
};

// The explicit road (the model's own wait): each request's outcome as the requester hears it.
TEST_F(ProcessorTest, RequestsAreCarriedOutAndAcknowledgedWithTheirOutcome) {
  host().defineNumber("x");
  defineProcedure("two", {1, 1});
  defineProcedure("none", {});
  Body failing{[](std::int32_t) {
    host().engineFunction<void(std::int32_t, const char*, const wchar_t*)>("StandIn_AddError")(
        1, "division by zero", L"division by zero");
    return 0;
  }};
  defineProcedure("fails", {}, &failing);

  struct Case {
    const char* name;
    std::function<void()> send;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"data assigned", [&] { sendData(L"x", {scalar(2.5)}); }, 0, ""},
      {"data without its array", [&] { sendData(L"x", {}); }, 2003, "Cannot send data [error 2003]."},
      {"data for an unknown identifier", [&] { sendData(L"nope", {scalar(1)}); }, 2001, ""},
      {"too few arguments", [&] { runProcedure(L"two", {scalar(1)}); }, 2003,
       "Unexpected number of arguments in procedure 'two' [error 2003]."},
      {"argument of another kind", [&] { runProcedure(L"two", {text(L"a"), scalar(1)}); }, 2003,
       "Incompatible type: argument 1 [error 2003]."},
      {"procedure run", [&] { runProcedure(L"two", {scalar(1), scalar(2)}); }, 0, ""},
      {"arguments a procedure without any ignores", [&] { runProcedure(L"none", {scalar(1), scalar(2), scalar(3)}); },
       0, ""},
      {"engine error passed back", [&] { runProcedure(L"fails", {}); }, 2015, "division by zero"},
  };
  auto openHandles = host().engineFunction<int()>("StandIn_OpenHandles");
  const int openBefore = openHandles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    ASSERT_TRUE(incoming(1));
    EXPECT_EQ(1, processor->handleMessages(requests.c_str(), 0, 0));
    const Ack ack = nextAck();
    EXPECT_EQ(7, ack.reference);
    EXPECT_EQ(c.code, ack.code);
    if (c.code == 0) {
      EXPECT_EQ("", ack.text);
    } else {
      EXPECT_NE(std::string::npos, ack.text.find(c.text)) << ack.text;
    }
  }
  EXPECT_EQ(2.5, numberOf("x"));
  EXPECT_EQ(1, procedureRuns("two"));
  EXPECT_EQ(1, procedureRuns("none"));
  EXPECT_EQ(openBefore, openHandles());

  // Without flag 1, or with it and no queue to answer to, nothing is sent back.
  sendData(L"x", {scalar(4)}, 0);
  ASSERT_TRUE(incoming(1));
  EXPECT_EQ(1, processor->handleMessages(nullptr, 0, 0));
  EXPECT_EQ(-1, nextAck(200).reference);
  EXPECT_EQ(4, numberOf("x"));
}

// The dispatch thread: requests run when the model is idle, each announced as a task; the queue being
// handled is known inside the procedure only; the call-back delays or refuses; a stop from the dispatch
// thread finds nothing running; a flag-8 message gets no receipt; stop joins promptly.
TEST_F(ProcessorTest, DispatchThreadRunsRequestsWhenTheModelIsIdle) {
  std::wstring inside;
  std::atomic<bool> onAnotherThread{false};
  const auto testThread = std::this_thread::get_id();
  Body probe{[&](std::int32_t) {
    inside = ClientService::currentlyHandledQueue();
    onAnotherThread = std::this_thread::get_id() != testThread;
    return 1;
  }};
  defineProcedure("probe", {}, &probe);
  std::vector<int> answers;
  Body gate{[&](std::int32_t run) { return run < static_cast<std::int32_t>(answers.size()) ? answers[run] : 0; }};
  defineProcedure("gate", {4, 2, 2}, &gate);
  host().defineNumber("x");
  processor->start();

  runProcedure(L"probe", {});
  Ack ack = nextAck();
  EXPECT_EQ(0, ack.code);
  EXPECT_EQ(requests, inside);
  EXPECT_TRUE(onAnotherThread);
  EXPECT_EQ(L"", ClientService::currentlyHandledQueue());

  kyrtest::LogCapture log;
  stopExecution(1, 1);
  ack = nextAck();
  EXPECT_EQ(0, ack.code);
  EXPECT_TRUE(log.contains("Stop execution error: nothing is being run"));

  // The call-back first asks to be asked again in a second, then allows; then refuses.
  int gateHandle = 0, count = 0;
  std::int32_t kinds[4] = {};
  ASSERT_EQ(1, requireVelmo().VelmoProcedureHandleCreate(L"gate", &gateHandle, &count, kinds));
  processor->setCallBackProcedure(gateHandle);
  answers = {1, 0};
  auto start = Clock::now();
  sendData(L"x", {scalar(3)});
  ack = nextAck();
  EXPECT_EQ(0, ack.code);
  EXPECT_GE(processorElapsedMs(start), 1000);
  EXPECT_EQ(3, numberOf("x"));
  answers = {-1, -1, -1};
  sendData(L"x", {scalar(5)});
  ack = nextAck();
  EXPECT_EQ(2003, ack.code);
  EXPECT_EQ("Execution denied by the call-back procedure [error 2003].", ack.text);
  EXPECT_EQ(3, numberOf("x"));
  processor->setCallBackProcedure(0);

  // Receipts go out before the work, except for flag-8 messages. A receipt is a one-way call the server
  // journals on a thread of its own, possibly after the acknowledgement of the same message has come back:
  // they are counted once the journal has held still for a while (at most 5 s).
  const auto settledReceipts = [&](size_t atLeast) {
    const auto start = Clock::now();
    size_t seen = calls("NotifyMessageReceipt").size();
    auto stillSince = Clock::now();
    while (processorElapsedMs(start) < 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t now = calls("NotifyMessageReceipt").size();
      if (now != seen) {
        seen = now;
        stillSince = Clock::now();
      } else if (seen >= atLeast && processorElapsedMs(stillSince) >= 200) {
        break;
      }
    }
    return seen;
  };
  const size_t receipts = settledReceipts(0);
  sendData(L"x", {scalar(6)}, 1 | 8);
  EXPECT_EQ(0, nextAck().code);
  sendData(L"x", {scalar(7)}, 1);
  EXPECT_EQ(0, nextAck().code);
  ASSERT_EQ(receipts + 1, settledReceipts(receipts + 1));
  const auto noted = calls("NotifyMessageReceipt");
  EXPECT_EQ(true, noted.back()["arguments"]["remove"]);

  start = Clock::now();
  processor->stop();
  EXPECT_LT(processorElapsedMs(start), 500);
  EXPECT_FALSE(processor->running());

  // A requested procedure that stops the processor on the dispatch thread only ends the loop.
  Body stopper{[&](std::int32_t) {
    processor->stop();
    return 1;
  }};
  defineProcedure("stopper", {}, &stopper);
  processor->start();
  runProcedure(L"stopper", {});
  EXPECT_EQ(0, nextAck().code);
  start = Clock::now();
  while (processor->running() && processorElapsedMs(start) < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(processor->running());
  processor->stop();
}

// A call-back that asks to be asked again later must not hold the library's end that long: the stop cuts
// the delay short, and the request is refused as the call-back would have refused it.
TEST_F(ProcessorTest, StopCutsACallBackDelayShortAsARefusal) {
  std::promise<void> asked;
  Body gate{[&](std::int32_t run) {
    if (run == 0) asked.set_value();
    return 30;
  }};
  defineProcedure("gate", {4, 2, 2}, &gate);
  host().defineNumber("x");
  int gateHandle = 0, count = 0;
  std::int32_t kinds[4] = {};
  ASSERT_EQ(1, requireVelmo().VelmoProcedureHandleCreate(L"gate", &gateHandle, &count, kinds));
  processor->start();
  sendData(L"x", {scalar(1)});
  ASSERT_EQ(0, nextAck().code);
  processor->setCallBackProcedure(gateHandle);
  sendData(L"x", {scalar(3)});
  ASSERT_EQ(std::future_status::ready, asked.get_future().wait_for(std::chrono::seconds(5)));

  const auto start = Clock::now();
  processor->stop();
  EXPECT_LT(processorElapsedMs(start), 2000);
  const Ack ack = nextAck();
  EXPECT_EQ(2003, ack.code);
  EXPECT_EQ("Execution denied by the call-back procedure [error 2003].", ack.text);
  EXPECT_EQ(1, procedureRuns("gate"));
  EXPECT_EQ(1, numberOf("x"));
  processor->setCallBackProcedure(0);
}

// The hub library beside the engine, where the engine raises its interrupt event for newer versions.
void* hubHook(const char* name) {
  void* hub = dlopen((kyrtest::binaryDir() + "/standins/engine/v314/SignalHub.dll").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (hub == nullptr) return nullptr;
  void* f = dlsym(hub, name);
  dlclose(hub);
  return f;
}

int raiseHubInterrupt(int context, int* result) {
  auto* raise = reinterpret_cast<int (*)(std::int32_t, std::int32_t*)>(hubHook("StandIn_RaiseInterruptIn"));
  EXPECT_NE(nullptr, raise);
  return raise ? raise(context, result) : -1;
}

// While the model runs (the test's thread holds the engine), a priority request runs from the interrupt
// and an ordinary one waits for the dispatch thread; the engine's version decides how the interrupt
// reaches the processor; blocking holds priority requests back.
TEST_F(ProcessorTest, PriorityRequestsRunFromTheInterruptWhileTheModelRuns) {
  defineSessionProcedures();
  host().defineNumber("x");
  auto interrupt = host().engineFunction<std::int32_t(std::int32_t)>("StandIn_CallInterrupt");
  processor->start();
  ASSERT_FALSE(processor->usesHub());

  ASSERT_EQ(1, requireVelmo().VelmoControlGet(-1));
  sendData(L"x", {scalar(1)}, 1);
  stopExecution(1, 1 | 2);
  ASSERT_TRUE(incoming(2));
  EXPECT_EQ(MessageProcessor::kStopExecution, interrupt(0));
  EXPECT_EQ(0, nextAck().code);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, instance->messaging().incomingQueue()->size());  // the ordinary one still waits
  EXPECT_EQ(MessageProcessor::kContinue, interrupt(0));
  ASSERT_EQ(1, requireVelmo().VelmoControlRelease());
  EXPECT_EQ(0, nextAck().code);
  EXPECT_EQ(1, numberOf("x"));

  // Two priority stops: stopping the execution wins over stopping the solve, whatever the order.
  ASSERT_EQ(1, requireVelmo().VelmoControlGet(-1));
  stopExecution(2, 2);
  stopExecution(1, 2);
  ASSERT_TRUE(incoming(2));
  EXPECT_EQ(MessageProcessor::kStopExecution, interrupt(1));

  // Blocked twice, the interrupt leaves priority requests alone until unblocked twice.
  processor->blockIncomingMessages();
  EXPECT_EQ(1, blockIncomingMessagesOfProcess());
  EXPECT_EQ(2, incomingMessageBlockCountOfProcess());
  stopExecution(2, 2);
  ASSERT_TRUE(incoming(1));
  EXPECT_EQ(MessageProcessor::kContinue, interrupt(0));
  EXPECT_EQ(1, unblockIncomingMessagesOfProcess());
  EXPECT_EQ(MessageProcessor::kContinue, interrupt(0));
  EXPECT_EQ(1, unblockIncomingMessagesOfProcess());
  EXPECT_EQ(MessageProcessor::kStopSolve, interrupt(0));
  EXPECT_EQ(1, unblockIncomingMessagesOfProcess());
  EXPECT_EQ(0, incomingMessageBlockCountOfProcess());
  ASSERT_EQ(1, requireVelmo().VelmoControlRelease());
  processor->stop();

  // A flag-4 message is left to the explicit waits, also by the interrupt unless it has flag 2.
  ASSERT_EQ(1, requireVelmo().VelmoControlGet(-1));
  stopExecution(2, 4);
  ASSERT_TRUE(incoming(1));
  EXPECT_EQ(MessageProcessor::kContinue, processor->onHandleVelmoInterrupt(0));
  EXPECT_EQ(1, processor->handleMessages(requests.c_str(), 4, 0));
  stopExecution(2, 4 | 2);
  ASSERT_TRUE(incoming(1));
  EXPECT_EQ(MessageProcessor::kStopSolve, processor->onHandleVelmoInterrupt(0));
  ASSERT_EQ(1, requireVelmo().VelmoControlRelease());

  // Newer engines raise the hub's event instead, with the two stops coded the other way round.
  struct Version {
    std::array<int, 4> number;
    bool hub;
  };
  const Version versions[] = {{{4, 52, 9, 9}, false}, {{4, 53, 0, 0}, true}, {{24, 1, 0, 0}, true},
                              {{0, 0, 0, 0}, false}};
  for (const Version& v : versions) {
    SCOPED_TRACE(v.number[0] * 100 + v.number[1]);
    setVersion(v.number[0], v.number[1], v.number[2], v.number[3]);
    processor->start();
    EXPECT_EQ(v.hub, processor->usesHub());
    int result = 0;
    EXPECT_EQ(v.hub ? 1 : 0, raiseHubInterrupt(0, &result));
    if (v.hub) {
      // The dispatch thread installs for itself once it runs.
      const auto start = Clock::now();
      while (processor->installCount() < 2 && processorElapsedMs(start) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(2, processor->installCount());
    }
    processor->stop();
    EXPECT_EQ(0, raiseHubInterrupt(0, &result));
  }
  setVersion(4, 53, 0, 0);
  processor->start();
  ASSERT_EQ(1, requireVelmo().VelmoControlGet(-1));
  stopExecution(1, 2);
  ASSERT_TRUE(incoming(1));
  int result = 0;
  kyrtest::LogCapture log;
  EXPECT_EQ(1, raiseHubInterrupt(-1, &result));  // a context nobody set: logged, nothing run
  EXPECT_TRUE(log.contains("InterruptEvent Context was not set"));
  EXPECT_EQ(1, raiseHubInterrupt(0, &result));
  EXPECT_EQ(2, result);
  ASSERT_EQ(1, requireVelmo().VelmoControlRelease());
  processor->stop();
}

// A refused finish acknowledgement is logged and dispatching goes on with the next request.
TEST_F(ProcessorTest, FailedFinishAcknowledgementDoesNotEndDispatching) {
  host().defineNumber("x");
  auto manager = instance->getSessionManagerService();
  velmokyr::publishing::KYRProject project;
  project.name = L"demo";
  project.version = L"1.0";
  const auto ticket = instance->getTicket(false);
  const auto session = manager->NewSession(ticket, project, {});
  manager->StartSession(ticket, session, 0, 0);
  manager->SetCurrentState(ticket, session, 3, L"runServerSession");
  instance->messaging().setSessionReference(&session);
  server->control({{"fault", {{"service", "KYRSessionManagerService"}, {"method", "AckFinishedAllTasks"},
                              {"kind", "error"}, {"code", 500}, {"times", 1}}}});
  kyrtest::LogCapture log;
  processor->start();
  sendData(L"x", {scalar(1)});
  EXPECT_EQ(0, nextAck().code);
  const auto start = Clock::now();
  while (calls("AckFinishedAllTasks").empty() && processorElapsedMs(start) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sendData(L"x", {scalar(2)});
  EXPECT_EQ(0, nextAck().code);
  EXPECT_EQ(2, numberOf("x"));
  EXPECT_EQ(2u, calls("AckStartedNewTask").size());
  EXPECT_TRUE(log.contains("threadProcessMessages: caught"));
  processor->stop();
  instance->messaging().setSessionReference(nullptr);
}

}  // namespace
