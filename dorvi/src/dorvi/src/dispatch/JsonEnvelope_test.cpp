/*
 * Runs the same tests against two JSON encodings, to pin the envelope text and the behaviour of
 * calls that travel by method name. The first two tests build packets on an in-memory connection
 * and compare their text, in part or whole. The other two send real calls through a client and
 * server pair and look at results, exceptions, serving threads and log lines. The last of them
 * also sends arguments nested too deeply and expects a prompt error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "CallTestSupport.h"
#include "DORVI/IRecord.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/LocalObjectStore.h"
#include "DORVI/ObjectStore.h"
#include "DORVI/PacketHolder.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "DORVI/RemoteInvocationCompletionHandler.h"
#include "testing/LogCapture.h"
#include "testing/Sanitizers.h"

namespace {

using calltest::callProbe;
using calltest::ProbeMethods;

// One encoding under test. Each call of make gives a new protocol, so the tests share no protocol
// state. The two texts are whole packets, including the newline at their end.
struct Encoding {
  const char* name;
  std::function<DORVI::IPacketProtocol*()> make;
  // ObjectStore.getObjectId(L"@DORVI.Statistics") as the first call of a connection, and its answer 1.
  const char* request;
  const char* answer;
};

class JsonEnvelope : public ::testing::TestWithParam<Encoding> {};

// Writes the packet out and returns its text. commit is repeated until it reports that it is done,
// as it may need several turns. The packet is released here, so the caller must not touch it
// afterwards.
std::string textOf(DORVI::IPacket* packet) {
  bintest::SinkStream sink;
  while (!packet->commit(&sink)) {
  }
  packet->release();
  return std::string(sink.bytes.begin(), sink.bytes.end());
}

// The envelope is the member "Dispatch" of the packet's object: "type" and the one member the type selects,
// with the method's name, never its id.
TEST_P(JsonEnvelope, CallsCarryTheMethodNameUnderTheSelectedMember) {
  Common::SmartPtr<calltest::FakeCore> core(new calltest::FakeCore());
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(GetParam().make());
  Common::SmartPtr<calltest::MemoryConnection> connection(
      new calltest::MemoryConnection(core.get(), protocol.get(), "mem://a", "mem://b"));
  auto factory = connection->getPacketFactory();
  Common::SmartPtr<DORVI::RemoteInvocationCompletionHandler> slot(new DORVI::RemoteInvocationCompletionHandler());

  // A slot for the answer and no priority select type 156, which is 0x9C, the two-way call by
  // name. The handler id checked below is 2 because this is the connection's first request.
  DORVI::IPacket* call = factory->createRequestPacket(-1, internals::ObjectStoreMethods::getObjectId, slot.get(), false);
  call->getPacketInserter().beginRecord(internals::ObjectStoreMethods::getObjectIdArguments);
  call->getPacketInserter().insertWString(0, L"@DORVI.Statistics");
  call->getPacketInserter().endRecord();
  const std::string text = textOf(call);
  EXPECT_NE(text.find("\"Dispatch\":{"), std::string::npos) << text;
  EXPECT_NE(text.find("\"type\":156"), std::string::npos) << text;
  EXPECT_NE(text.find("\"invokeS\":{"), std::string::npos) << text;
  EXPECT_NE(text.find("\"methodName\":\"getObjectId\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"completionHandlerId\":2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"objectId\":-1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"objectName\":\"@DORVI.Statistics\""), std::string::npos) << text;
  EXPECT_EQ(text.find("methodId"), std::string::npos) << text;
  // The closing quote is part of each pattern: without it, "invoke" would also match the "invokeS"
  // that this packet does carry.
  for (const char* unused : {"\"error\"", "\"result\"", "\"notify\"", "\"invoke\"", "\"notifyS\""})
    EXPECT_EQ(text.find(unused), std::string::npos) << unused << " in " << text;

  // With no slot and with priority, the type becomes 193, which is 0xC1, and the selected member
  // is the one without a handler id.
  const std::string priority = textOf(factory->createRequestPacket(3, ProbeMethods::note, nullptr, true));
  EXPECT_NE(priority.find("\"type\":193"), std::string::npos) << priority;
  EXPECT_NE(priority.find("\"notifyS\":{"), std::string::npos) << priority;

  // An error envelope is written straight into a packet of the protocol, without the factory. The
  // holder gives up the packet on release, since textOf releases it itself. Type 69 is the letter
  // 'E'.
  DORVI::PacketHolder error(protocol->createOutPacket(connection.get()));
  DORVI::DispatchInfoHack info;
  info.type = 'E';
  info.error.completionHandlerId = 5;
  info.error.errorCode = -1;
  info.error.errorMsg = L"object no longer exists";
  info.writeTo(error->getPacketInserter());
  const std::string errorText = textOf(error.release());
  EXPECT_NE(errorText.find("\"errorMsg\":\"object no longer exists\""), std::string::npos) << errorText;
  EXPECT_NE(errorText.find("\"type\":69"), std::string::npos) << errorText;
  connection->close();
}

// Whole packets: "json" orders members by name, "rapidjson" keeps the order of writing.
TEST_P(JsonEnvelope, FirstObjectStoreRequestAndItsAnswerAreExact) {
  // A new connection makes the request below its first, which the handler id 2 in the expected
  // text depends on.
  Common::SmartPtr<calltest::FakeCore> core(new calltest::FakeCore());
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(GetParam().make());
  Common::SmartPtr<calltest::MemoryConnection> connection(
      new calltest::MemoryConnection(core.get(), protocol.get(), "mem://a", "mem://b"));
  auto factory = connection->getPacketFactory();
  Common::SmartPtr<DORVI::RemoteInvocationCompletionHandler> slot(new DORVI::RemoteInvocationCompletionHandler());
  DORVI::IPacket* call = factory->createRequestPacket(-1, internals::ObjectStoreMethods::getObjectId, slot.get(), false);
  call->getPacketInserter().beginRecord(internals::ObjectStoreMethods::getObjectIdArguments);
  call->getPacketInserter().insertWString(0, L"@DORVI.Statistics");
  call->getPacketInserter().endRecord();
  EXPECT_EQ(textOf(call), GetParam().request);
  // Built by the same factory without any request having arrived: the envelope needs only the
  // handler id of the caller, here the 2 from the request above. Type 82 in the expected text is
  // the letter 'R'.
  DORVI::IPacket* answer = factory->createResponsePacket(2);
  answer->getPacketInserter().beginRecord(internals::ObjectStoreMethods::returnValue);
  answer->getPacketInserter().insertInt(0, 1);
  answer->getPacketInserter().endRecord();
  EXPECT_EQ(textOf(answer), GetParam().answer);
  connection->close();
}

// Whole calls over a pair speaking the encoding: by name, with the same outcomes as by id.
TEST_P(JsonEnvelope, CallsByNameHaveTheOutcomesOfCallsById) {
  calltest::Pair pair(GetParam().make());
  Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  // The store is registered under the fixed id -1, the same id the stub further down is bound to.
  // The probe is registered without a given id, so its objectId() is read after that.
  pair.server.registry->Register(-1, store.get(), pair.server.dispatcher->priorityPool(), nullptr, 0);
  pair.server.registry->Register(probe.get(), pair.server.dispatcher->defaultPool(), nullptr, 0);
  auto remote = pair.remote(probe->objectId());

  calltest::IntHandler h;
  // The names of the serving threads show which pool ran the call: "DORVI.Disp.", the pool's name
  // and the thread's index. The priority time-out moves the second call from Default to Priority.
  callProbe(remote.get(), ProbeMethods::echo, 77, &h);
  EXPECT_EQ(h.value, 77);
  EXPECT_EQ(probe->served().back().thread, "DORVI.Disp.Default.0");
  callProbe(remote.get(), ProbeMethods::echo, 78, &h, DORVI::RemoteObject::kPriorityTimeout);
  EXPECT_EQ(probe->served().back().thread, "DORVI.Disp.Priority.0");
  // Nothing comes back from a one-way call, so the test waits until the probe has served three
  // calls: the two echoes and this note.
  callProbe(remote.get(), ProbeMethods::note, 79, nullptr);
  ASSERT_TRUE(probe->waitServed(3));
  EXPECT_EQ(probe->served().back().value, 79);

  // Turns the end of a call into one string, such as "result 1" or "user 42 ...", so that a wrong
  // kind of exception shows as a plain mismatch. An exception of a type not listed passes through
  // and fails the test.
  auto outcome = [&](DORVI::IRemoteObject* target, const DORVI::MethodInfo& method, int value) -> std::string {
    calltest::IntHandler handler;
    try {
      callProbe(target, method, value, &handler);
      return "result " + std::to_string(handler.value);
    } catch (const DORVI::UserException& e) {
      return "user " + std::to_string(e.getErrorCode()) + " " + e.what();
    } catch (const DORVI::RemoteNullPointerException& e) {
      return std::string("null ") + e.what();
    } catch (const DORVI::RemoteException& e) {
      return std::string("remote ") + e.what();
    }
  };
  // The name alone travels, and its case counts: "Echo" finds no method although echo is served.
  EXPECT_EQ(outcome(remote.get(), {2, "Echo"}, 1), "null method does not exist");
  EXPECT_EQ(outcome(remote.get(), {2, "note"}, 1), "null method does not exist");  // one-way by id, asked two-way
  EXPECT_EQ(outcome(pair.remote(4242).get(), ProbeMethods::echo, 1), "null object no longer exists");
  EXPECT_EQ(outcome(remote.get(), ProbeMethods::fail, 42), "user 42 user failure \xc3\xa4");
  EXPECT_EQ(outcome(remote.get(), ProbeMethods::fail, -2), "remote broken");

  // One-way calls by name that find no method or no object are dropped with a DEBUG line.
  {
    // The capture must be in place before the calls, since log lines are the only sign of a
    // dropped one-way call. The loop polls for both lines for about five seconds at most, and the
    // unchanged count then shows that neither call reached the probe.
    kyrtest::LogCapture log;
    const size_t served = probe->served().size();
    callProbe(remote.get(), {4, "Note"}, 1, nullptr);
    callProbe(pair.remote(4242).get(), ProbeMethods::note, 1, nullptr);
    for (int i = 0; i < 1000 && log.count("DORVI.Core.DirectDispatch", "DEBUG") < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log.contains("unable to retrieve methodId associated with 'Note', discarding packet"));
    EXPECT_TRUE(log.contains("unable to retrieve skeleton associated with objectId=4242, discarding packet"));
    EXPECT_EQ(probe->served().size(), served);
  }

  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(pair.remote(-1).get()));
  // The store is entered in itself by name, so looking up "Store" yields the id it was registered
  // under, -1. A name that is not known yields 0 and no exception.
  store->registerObject(L"Store", static_cast<internals::IObjectStore*>(store.get()));
  EXPECT_EQ(stub->getObjectId(L"Store"), -1);
  EXPECT_EQ(stub->getObjectId(L"None"), 0);
  EXPECT_EQ(stub->getVersion(), L"8d77413993898bdbeb43d1e0dd872278438a1ee9");
  store->unregisterObject(L"Store");
  pair.server.registry->Unregister(probe.get());
  pair.server.registry->Unregister(store.get());
}

// A record holding `levels` records inside each other, each under the member "inner".
class Nested : public DORVI::IRecord {
public:
  explicit Nested(int levels) : levels_(levels) {}
  virtual ~Nested() = default;
  void load(DORVI::IPacketExtractor&) override {}
  // Each level stores a record with one level less, down to a record without members. Nested(2)
  // gives {"inner":{"inner":{}}}.
  void store(DORVI::IPacketInserter& inserter) const override {
    if (levels_ > 0) inserter.insertRecord(0, Nested(levels_ - 1));
  }
  const char** getMemberNames() const override {
    // The empty string ends the list; index 0 in store refers to "inner".
    static const char* names[] = {"inner", ""};
    return names;
  }

private:
  int levels_;
};

// A request nesting deeper than the receiver reads is answered with an error like any other request whose
// arguments cannot be read, at once, and the method does not run; shallower nesting is read as usual. The
// deep member sorts before the envelope, so it is passed over to find the caller.
TEST_P(JsonEnvelope, RequestNestingTooDeepIsAnsweredWithAnError) {
  calltest::Pair pair(GetParam().make());
  // Scaled like the bound on the elapsed time below, so a larger kTimeScale stretches both alike.
  pair.client.core->config().setInvocationTimeout(5000 * kyrtest::kTimeScale);
  Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
  pair.server.registry->Register(probe.get(), pair.server.dispatcher->defaultPool(), __FILE__, __LINE__);
  auto remote = pair.remote(probe->objectId());
  // "Deep" sorts before "Dispatch" because 'e' comes before 'i'. The encoding that orders members
  // by name therefore puts the deep record ahead of the envelope, although it is inserted after
  // "value".
  static const char* arguments[] = {"value", "Deep", ""};
  struct Case {
    int levels;
    bool answered;
  };
  // 400 and 450 levels stay below the limit of 512 even with the records around them, while 600
  // and 5000 exceed it. The readable request comes last to show that the same connection still
  // serves calls after two refusals.
  for (const Case& c : {Case{400, true}, Case{600, false}, Case{5000, false}, Case{450, true}}) {
    SCOPED_TRACE(c.levels);
    calltest::IntHandler handler;
    std::string outcome = "result";
    const auto start = std::chrono::steady_clock::now();
    try {
      // The request is built by hand, because the extra "Deep" argument is not one that the method
      // takes. The readable cases thus also show that an unknown argument does not disturb the
      // call.
      Common::SmartPtr<DORVI::IRemoteRequest> request(remote->createRequest(ProbeMethods::echo, &handler, 0));
      DORVI::IPacketInserter& inserter = request->getPacketInserter();
      inserter.beginRecord(arguments);
      inserter.insertInt(0, 7);
      inserter.insertRecord(1, Nested(c.levels));
      inserter.endRecord();
      request->execute();
    } catch (const DORVI::RemoteException& e) {
      outcome = std::string("remote ") + e.what();
    } catch (const std::exception& e) {
      outcome = std::string("other ") + e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 * kyrtest::kTimeScale));
    if (c.answered) {
      EXPECT_EQ(outcome, "result");
      EXPECT_EQ(handler.value, 7);
    } else {
      // rfind from position 0 finds the text only at the very start, so this asks whether the
      // outcome begins with "remote ".
      EXPECT_EQ(outcome.rfind("remote ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find("deeper than 512 levels"), std::string::npos) << outcome;
      // The handler still holds -1, so no result was delivered along with the error.
      EXPECT_EQ(handler.value, -1);
    }
  }
  // The two served calls are those with 400 and 450 levels; the refused ones never reached the
  // method.
  EXPECT_EQ(probe->served().size(), 2u);
  pair.server.registry->Unregister(probe.get());
}

// Each test runs once per encoding. The last function makes the encoding's name the suffix of the
// test's name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Encodings, JsonEnvelope,
    ::testing::Values(
        Encoding{"json", [] { return new JsonEncoding::PacketProtocol(nullptr, ""); },
                 "{\"payload\":{\"Dispatch\":{\"invokeS\":{\"completionHandlerId\":2,\"methodName\":\"getObjectId\","
                 "\"objectId\":-1},\"type\":156},\"objectName\":\"@DORVI.Statistics\"}}\n",
                 "{\"payload\":{\"Dispatch\":{\"result\":{\"completionHandlerId\":2},\"type\":82},\"returnValue\":1}}\n"},
        Encoding{"rapidjson", [] { return new RapidJsonEncoding::PacketProtocol(nullptr, ""); },
                 "{\"payload\":{\"Dispatch\":{\"type\":156,\"invokeS\":{\"objectId\":-1,\"methodName\":\"getObjectId\","
                 "\"completionHandlerId\":2}},\"objectName\":\"@DORVI.Statistics\"}}\n",
                 "{\"payload\":{\"Dispatch\":{\"type\":82,\"result\":{\"completionHandlerId\":2}},\"returnValue\":1}}\n"}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

}  // namespace
