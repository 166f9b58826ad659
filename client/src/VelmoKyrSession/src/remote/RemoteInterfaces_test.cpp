// The generated remote-call code of the web-UI and session interfaces: the wire form of their calls as it
// leaves the caller, the client and server spans with the context between them, and the served side's
// method tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/MethodNotServedError.h"
#include "RemoteTestSupport.h"
#include "nlohmann/json.hpp"
#include "testing/Eventually.h"
#include "tellum/ITracer.h"
#include "velmokyr/CallFrame.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/dispatchable/Services.h"
#include "velmokyr/sas/Services.h"

namespace {

using namespace std::chrono_literals;
using tellum::testing::RecordedSpan;
using tellum::testing::takeRecordedSpans;

// The modelling system's dispatch object: idleTime as set (or failing), save noted.
class Dispatch : public dispatchable::Dispatchable2Skeleton {
public:
  int64_t idleTime() override {
    if (failIdle) throw DORVI::UserException(7, "no idle time", false);
    return 42;
  }
  void save(dispatchable::ISaveCallback* onSave) override {
    std::lock_guard<std::mutex> hold(lock);
    saves.push_back(onSave != nullptr ? onSave->objectId() : 0);
    changed.notify_all();
  }
  void quit() override {}
  bool savedWithin(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [&] { return saves.size() >= count; });
  }

  bool failIdle = false;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> saves;
};

// The host's save callback: keeps the status it is given.
class SaveCallback : public dispatchable::SaveCallbackSkeleton {
public:
  void call(const dispatchable::Status& status) override {
    std::lock_guard<std::mutex> hold(lock);
    received.push_back(status);
    changed.notify_all();
  }
  bool calledWithin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [&] { return !received.empty(); });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<dispatchable::Status> received;
};

// A modelling system's side over one encoding, reached through a relay that keeps the bytes.
struct Peers {
  explicit Peers(const std::string& encoding) : server(remotetest::makeCore("any")), client(remotetest::makeCore(encoding)) {
    remotetest::recordSpans();
    listen = server->startListenService("tcp://127.0.0.1:0", "");
    const std::string local = listen->getLocalURI();
    relay.reset(new remotetest::Relay(std::stoi(local.substr(local.rfind(':') + 1))));
    dispatch = new Dispatch();
    server->activate(dispatch.get(), __FILE__, __LINE__);
    server->getObjectRegistrar()->registerObject(dispatchable::Dispatchable2Stub::registryName, dispatch.get());
    objects = client->getRemoteObjectRegister(relay->uri().c_str(), "");
    Common::SmartPtr<DORVI::IRemoteObject> remote(objects->lookupRemoteObject(dispatchable::Dispatchable2Stub::registryName));
    stub = dispatchable::createDispatchable2Stub(remote.get());
    takeRecordedSpans();
  }
  ~Peers() {
    stub = nullptr;
    objects = nullptr;
    client->shutdown(true);
    listen->close();
    server->deactivate(dispatch.get());
    server->shutdown(true);
  }
  // What the client sends from now on, once `settled` holds (bounded).
  template <class Settled>
  std::string sentDuring(const std::function<void()>& call, Settled settled) {
    const size_t from = relay->sent().size();
    call();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return relay->sent().substr(from);
  }

  Common::SmartPtr<DORVI::ICore> server, client;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  std::unique_ptr<remotetest::Relay> relay;
  Common::SmartPtr<Dispatch> dispatch;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
  Common::SmartPtr<dispatchable::IDispatchable2> stub;
};

const RecordedSpan* find(const std::vector<RecordedSpan>& spans, const std::string& name, int kind) {
  for (const auto& s : spans)
    if (s.name == name && s.kind == kind) return &s;
  return nullptr;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
  return out;
}

std::string le(uint64_t value, size_t bytes) {
  std::string out;
  for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xff);
  return out;
}

std::string traceparentOf(const RecordedSpan& span) { return "00-" + span.traceId + "-" + span.spanId + "-01"; }

// The request's payload in a named encoding: one JSON object with the frame's "Dispatch" member, the
// parameters by name and the telemetry group.
nlohmann::json payloadOf(const std::string& sent) {
  const size_t end = sent.rfind('}');
  return nlohmann::json::parse(sent.substr(0, end + 1)).at("payload");
}

// In the binary encoding a request is a frame header of 8 bytes, the kind ('I' two-way, 'N' one-way), the
// object id and the method id, for a two-way call the completion handler's id, then the parameters in
// order and the telemetry record: its text as a 64-bit length and the characters.
struct BinaryRequest {
  char kind;
  uint32_t objectId;
  uint32_t methodId;
  std::string rest;  // after the handler id of a two-way call, after the method id of a one-way call
};
BinaryRequest binaryRequest(const std::string& sent) {
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v |= static_cast<uint32_t>(static_cast<unsigned char>(sent.at(at + k))) << (8 * k);
    return v;
  };
  const char kind = sent.at(8);
  return BinaryRequest{kind, u32(9), u32(13), sent.substr(kind == 'I' ? 21 : 17)};
}

class RemoteWire : public ::testing::TestWithParam<std::string> {};

TEST_P(RemoteWire, HeartbeatSendsNoParametersAndTheTelemetryContext) {
  Peers p(GetParam());
  const std::string sent = p.sentDuring([&] { p.stub->heartbeat(); }, [] { return true; });
  const auto spans = takeRecordedSpans();
  const RecordedSpan* client = find(spans, "Dispatchable2/heartbeat", 2);
  ASSERT_NE(client, nullptr);
  const std::string traceparent = traceparentOf(*client);
  SCOPED_TRACE(printable(sent));
  if (GetParam() == "binary") {
    const BinaryRequest r = binaryRequest(sent);
    EXPECT_EQ(r.kind, 'I');
    EXPECT_EQ(r.methodId, 0u);
    EXPECT_EQ(r.objectId, static_cast<uint32_t>(p.dispatch->objectId()));
    EXPECT_EQ(r.rest, le(55, 8) + traceparent);  // no parameter before the record
  } else {
    const nlohmann::json payload = payloadOf(sent);
    EXPECT_EQ(payload.size(), 2u) << payload.dump();  // the frame and the telemetry group: no parameter
    EXPECT_EQ(payload.at("TelemetryContext"), nlohmann::json({{"traceparent", traceparent}}));
    EXPECT_EQ(payload.at("Dispatch").at("invokeS").at("methodName"), "heartbeat");
  }
}

TEST_P(RemoteWire, SaveSendsTheCallbackAndTheTelemetryContextAndGetsNoAnswer) {
  Peers p(GetParam());
  Common::SmartPtr<SaveCallback> callback(new SaveCallback());
  p.client->activate(callback.get(), __FILE__, __LINE__);
  const size_t answeredBefore = p.relay->answered().size();
  const std::string sent =
      p.sentDuring([&] { p.stub->save(callback.get()); }, [&] { return p.dispatch->savedWithin(1, 0ms); });
  ASSERT_TRUE(p.dispatch->savedWithin(1, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.relay->answered().size(), answeredBefore) << "a one-way call was answered";
  const auto spans = takeRecordedSpans();
  const RecordedSpan* client = find(spans, "Dispatchable2/save", 2);
  ASSERT_NE(client, nullptr);
  const std::string traceparent = traceparentOf(*client);
  SCOPED_TRACE(printable(sent));
  if (GetParam() == "binary") {
    const BinaryRequest r = binaryRequest(sent);
    EXPECT_EQ(r.kind, 'N');
    EXPECT_EQ(r.methodId, 3u);
    EXPECT_EQ(r.rest, le(static_cast<uint32_t>(callback->objectId()), 4) + le(55, 8) + traceparent);
  } else {
    const nlohmann::json payload = payloadOf(sent);
    EXPECT_EQ(payload.size(), 3u) << payload.dump();
    EXPECT_EQ(payload.at("onSave"), callback->objectId());
    EXPECT_EQ(payload.at("TelemetryContext"), nlohmann::json({{"traceparent", traceparent}}));
    EXPECT_EQ(payload.at("Dispatch").at("notifyS").at("methodName"), "save");
  }
  p.client->deactivate(callback.get());
}

INSTANTIATE_TEST_SUITE_P(Encodings, RemoteWire, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

namespace {

// A call opens a client span under whatever is active, names that span (not the outer one) in its
// telemetry group, and the served call's span is its child; both are marked with the outcome.
TEST(RemoteSpans, ClientAndServerSpansOfACallAndOfAFailedOne) {
  const struct {
    bool fail;
    const char* clientEvent;
    const char* serverEvent;
    int status;
  } cases[] = {
      {false, "Finished submitting the request", "Finished processing the request", 1},
      {true, "Submitting the request failed", "Processing the request failed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    Peers p("binary");
    p.dispatch->failIdle = c.fail;
    std::shared_ptr<tellum::ISpan> outer = velmokyr::handlerTracer().StartSpan("outer", {}, {});
    {
      const auto scope = tellum::ITracer::WithActiveSpan(outer);
      const std::string before = tellum::SpanContextPropagator::getCurrentSpanContextIdentifier();
      if (c.fail) {
        try {
          p.stub->idleTime();
          ADD_FAILURE() << "no exception";
        } catch (const DORVI::UserException& e) {
          EXPECT_EQ(e.getErrorCode(), 7);
        }
      } else {
        EXPECT_EQ(p.stub->idleTime(), 42);
      }
      // The caller's own span is active again after the call.
      EXPECT_EQ(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier(), before);
    }
    outer.reset();
    const auto spans = takeRecordedSpans();
    const RecordedSpan* client = find(spans, "Dispatchable2/idleTime", 2);
    const RecordedSpan* server = find(spans, "Dispatchable2/idleTime", 1);
    const RecordedSpan* parent = find(spans, "outer", 0);
    ASSERT_TRUE(client && server && parent);
    EXPECT_EQ(client->attributes, (std::map<std::string, std::string>{{"rpc.system", "dorvi"},
                                                                       {"rpc.service", "dispatchable.Dispatchable2"},
                                                                       {"rpc.method", "idleTime"}}));
    EXPECT_EQ(server->attributes, client->attributes);
    EXPECT_EQ(client->scopeName, "an-dorvi-api");
    EXPECT_EQ(client->scopeVersion, "1.0");
    EXPECT_EQ(client->parentId, parent->spanId);
    EXPECT_EQ(server->traceId, client->traceId);
    EXPECT_EQ(server->parentId, client->spanId);
    EXPECT_EQ(client->events, std::vector<std::string>{c.clientEvent});
    EXPECT_EQ(server->events, std::vector<std::string>{c.serverEvent});
    EXPECT_EQ(client->status, c.status);
    EXPECT_EQ(server->status, c.status);
  }
}

// The save callback as the modelling system calls it: with the telemetry group its span continues the
// caller's trace; without it the call is served all the same, under a span of no remote parent.
TEST(RemoteSpans, SaveCallbackIsServedWithAndWithoutTheTelemetryGroup) {
  Common::SmartPtr<DORVI::ICore> host(remotetest::makeCore("any"));
  Common::SmartPtr<DORVI::ICore> modelling(remotetest::makeCore("binary"));
  remotetest::recordSpans();
  Common::SmartPtr<DORVI::IConnectionService> listen(host->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<SaveCallback> callback(new SaveCallback());
  host->activate(callback.get(), __FILE__, __LINE__);
  {
    Common::SmartPtr<DORVI::IRemoteObject> remote(modelling->uri2object(listen->object2uri(callback.get()).c_str(), ""));
    takeRecordedSpans();
    // Written by hand: the status record and no telemetry group.
    dispatchable::Status status;
    status.code = 5;
    status.description = L"saved with warnings";
    Common::SmartPtr<DORVI::IRemoteRequest> request(
        remote->createRequest(dispatchable::SaveCallbackMethods::call, nullptr, 0));
    request->getPacketInserter().beginRecord(dispatchable::SaveCallbackMethods::callArguments);
    request->getPacketInserter().insertRecord(0, status);
    request->getPacketInserter().endRecord();
    request->execute();
    ASSERT_TRUE(callback->calledWithin(5s));
    EXPECT_EQ(callback->received.at(0).code, 5);
    EXPECT_EQ(callback->received.at(0).description, L"saved with warnings");
    // Through the generated stub, with the group.
    Common::SmartPtr<dispatchable::ISaveCallback> stub(dispatchable::SaveCallbackStub::create(remote.get()));
    EXPECT_EQ(stub->getVersion(), L"5c28e83ea9cbbf14abf8a9796766596e157b7741");
  }
  EXPECT_EQ(callback->getVersion(), L"5c28e83ea9cbbf14abf8a9796766596e157b7741");
  // A served call's span ends after the callback ran or the answer left, so it may be recorded a little
  // after the caller has gone on.
  std::vector<RecordedSpan> spans;
  const RecordedSpan* bare = nullptr;
  const RecordedSpan* client = nullptr;
  const RecordedSpan* server = nullptr;
  kyrtest::eventually([&] {
    for (RecordedSpan& span : takeRecordedSpans()) spans.push_back(std::move(span));
    bare = find(spans, "SaveCallback/call", 1);
    client = find(spans, "SaveCallback/getVersion", 2);
    server = find(spans, "SaveCallback/getVersion", 1);
    return bare && client && server;
  });
  ASSERT_TRUE(bare && client && server);
  EXPECT_EQ(bare->parentId, std::string(16, '0'));
  EXPECT_EQ(bare->events, std::vector<std::string>{"Finished processing the request"});
  EXPECT_EQ(server->parentId, client->spanId);
  host->deactivate(callback.get());
  modelling->shutdown(true);
  listen->close();
  host->shutdown(true);
}

// The session's own interface: answers carry whole records, parameters arrive unchanged, and its methods
// run in the caller's context without a span of their own; heartbeat and getVersion attach nothing.
velmorpc::sas::SASValue value(double number, const wchar_t* text, bool isString) {
  velmorpc::sas::SASValue v;
  v.realValue = number;
  v.stringValue = text;
  v.isString = isString;
  return v;
}

class Session : public velmorpc::sas::VelmoKyrSessionSkeleton {
public:
  int32_t OpenProject(const wchar_t* projectPath) override { return note(projectPath), 1; }
  int32_t OpenProjectCommandLine(const wchar_t* commandLine) override { return note(commandLine), 2; }
  int32_t CloseProject() override { return note(L""), 3; }
  int32_t SetScalarValue(const wchar_t* idName, const velmorpc::sas::SASValue& val) override {
    note(idName);
    set = val;
    return 4;
  }
  velmorpc::sas::SASValue GetScalarValue(const wchar_t* idName) override {
    note(idName);
    return value(1.5, L"text", false);
  }
  int32_t EmptyIdentifier(const wchar_t* idName) override {
    note(idName);
    throw DORVI::UserException(1413, "VELMO session does not exist", false);
  }
  int32_t RunProcedure(const wchar_t* procName, const int32_t& timeOut) override {
    note(procName);
    return timeOut;
  }
  void note(const wchar_t* text) {
    std::lock_guard<std::mutex> hold(lock);
    texts.push_back(text);
    contexts.push_back(tellum::SpanContextPropagator::getCurrentSpanContextIdentifier());
  }
  std::mutex lock;
  std::vector<std::wstring> texts;
  std::vector<std::string> contexts;
  velmorpc::sas::SASValue set;
};

TEST(SessionInterface, RecordsTravelWholeAndTheCallerContextIsAttached) {
  Common::SmartPtr<DORVI::ICore> host(remotetest::makeCore("any"));
  Common::SmartPtr<DORVI::ICore> caller(remotetest::makeCore("json"));
  remotetest::recordSpans();
  Common::SmartPtr<DORVI::IConnectionService> listen(host->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<Session> session(new Session());
  host->activate(session.get(), __FILE__, __LINE__);
  {
    Common::SmartPtr<DORVI::IRemoteObject> remote(caller->uri2object(listen->object2uri(session.get()).c_str(), ""));
    Common::SmartPtr<velmorpc::sas::IVelmoKyrSession> stub(velmorpc::sas::VelmoKyrSessionStub::create(remote.get()));
    takeRecordedSpans();
    const velmorpc::sas::SASValue got = stub->GetScalarValue(L"x");
    EXPECT_EQ(got.realValue, 1.5);
    EXPECT_EQ(got.stringValue, L"text");
    EXPECT_FALSE(got.isString);
    EXPECT_EQ(stub->SetScalarValue(L"y", value(2.5, L"both", true)), 4);
    EXPECT_EQ(session->set.realValue, 2.5);
    EXPECT_EQ(session->set.stringValue, L"both");
    EXPECT_TRUE(session->set.isString);
    EXPECT_EQ(stub->RunProcedure(L"solve", 2500), 2500);
    try {
      stub->EmptyIdentifier(L"z");
      ADD_FAILURE() << "no exception";
    } catch (const DORVI::UserException& e) {
      EXPECT_EQ(e.getErrorCode(), 1413);
    }
    EXPECT_EQ(stub->getVersion(), L"d4d25c9c3e24941354185e1b89a4e68e3a16701b");
    stub->heartbeat();
  }
  const auto spans = takeRecordedSpans();
  EXPECT_EQ(session->texts, (std::vector<std::wstring>{L"x", L"y", L"solve", L"z"}));
  ASSERT_EQ(session->contexts.size(), 4u);
  for (const char* method : {"GetScalarValue", "SetScalarValue", "RunProcedure", "EmptyIdentifier"}) {
    SCOPED_TRACE(method);
    const RecordedSpan* client = find(spans, std::string("VelmoKyrSession/") + method, 2);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(find(spans, std::string("VelmoKyrSession/") + method, 1), nullptr) << "the served side made a span";
    const std::string traceparent = traceparentOf(*client);
    EXPECT_NE(std::find(session->contexts.begin(), session->contexts.end(), traceparent), session->contexts.end());
  }
  host->deactivate(session.get());
  caller->shutdown(true);
  listen->close();
  host->shutdown(true);
}

// Names to ids, exactly as written; an unknown name is refused.
TEST(RemoteSkeletons, MethodIdsByName) {
  Common::SmartPtr<SaveCallback> callback(new SaveCallback());
  Common::SmartPtr<Dispatch> dispatch(new Dispatch());
  Common::SmartPtr<Session> session(new Session());
  const struct {
    DORVI::ISkeletonObject* skeleton;
    const char* name;
    int id;  // -1: refused
  } cases[] = {
      {callback.get(), "heartbeat", 0}, {callback.get(), "getVersion", 1}, {callback.get(), "call", 2},
      {callback.get(), "save", -1},     {dispatch.get(), "heartbeat", 0},  {dispatch.get(), "idleTime", 2},
      {dispatch.get(), "save", 3},      {dispatch.get(), "quit", 4},       {session.get(), "getVersion", 1},
      {session.get(), "OpenProject", 2}, {session.get(), "RunProcedure", 8}, {session.get(), "runProcedure", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.skeleton->getInterfaceName()) + "." + c.name);
    if (c.id >= 0) {
      EXPECT_EQ(c.skeleton->methodIdByName(c.name), c.id);
    } else {
      try {
        c.skeleton->methodIdByName(c.name);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "method name not found");
      }
    }
  }
  EXPECT_STREQ(callback->getInterfaceName(), "SaveCallback");
  EXPECT_STREQ(dispatch->getInterfaceName(), "Dispatchable2");
  EXPECT_STREQ(session->getInterfaceName(), "VelmoKyrSession");
  EXPECT_EQ(dispatch->getVersion(), L"0c5b93dc1fc244b3c23f0e4986a5d553d013273d");
}

// A stub is the same object only as a stub of the same interface over the same remote object.
TEST(RemoteSkeletons, StubsOfAnotherInterfaceAreNotTheSameObject) {
  Peers p("binary");
  Common::SmartPtr<DORVI::IRemoteObject> remote(
      p.objects->lookupRemoteObject(dispatchable::Dispatchable2Stub::registryName));
  Common::SmartPtr<dispatchable::IDispatchable2> again(dispatchable::createDispatchable2Stub(remote.get()));
  Common::SmartPtr<dispatchable::IDispatchable> deprecated(dispatchable::createDispatchableStub(remote.get()));
  EXPECT_TRUE(p.stub->isSameObject(again.get()));
  EXPECT_FALSE(p.stub->isSameObject(deprecated.get()));
  EXPECT_EQ(dispatchable::createDispatchable2Stub(nullptr), nullptr);
}

}  // namespace
