// The generated remote-call code of the web-UI and session interfaces: the wire form of their calls as it
// leaves the caller, the client and server spans with the context between them, and the served side's
// method tables.
#include <gtest/gtest.h>

#include <condition_variable>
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
