// The round trip of a traced stub's call over loopback tcp (the web-UI interface's idleTime): with its
// client and server spans recorded, with spans started but not sampled (the context member still sent),
// and beside them the same call on a plain stub that sends no context member and makes no span, in one run.

#include <benchmark/benchmark.h>

#include <string>

#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/StubCall.h"
#include "tellum/testing/SpanRecorder.h"
#include "velmokyr/dispatchable/Services.h"

namespace {

class TracedDispatch : public dispatchable::Dispatchable2Skeleton {
public:
  int64_t idleTime() override { return 42; }
  void save(dispatchable::ISaveCallback*) override {}
  void quit() override {}
};

// The same method served as a plain skeleton does: the arguments, the call, the answer; no telemetry.
class PlainDispatch : public virtual DORVI::IObject, public virtual DORVI::BaseSkeletonObject {
public:
  const int& objectId() const override { return DORVI::BaseSkeletonObject::objectId(); }
  void heartbeat() override {}
  bool isSameObject(DORVI::IObject* other) override { return other == this; }
  const char* getInterfaceName() const override { return "Dispatchable2"; }
  int methodIdByName(const char*) override { return 2; }
  void notify(const int& methodId, DORVI::IPacketExtractor&) override { throw DORVI::MethodNotServedError(methodId); }
  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override {
    if (methodId != 2) throw DORVI::MethodNotServedError(methodId);
    extractor.beginRecord(dispatchable::Dispatchable2Methods::idleTimeArguments);
    extractor.endRecord();
    const int64_t result = 42;
    inserter.beginRecord(dispatchable::Dispatchable2Methods::returnValue);
    inserter.insertLong(0, result);
    inserter.endRecord();
  }
};

Common::SmartPtr<DORVI::ICore> makeCore(bool binary) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setBinaryAllowed(binary);
  config->setJSONAllowed(true);
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

// range(0): 0 plain stub, 1 traced stub with spans unsampled, 2 traced stub with spans recorded;
// range(1): 0 binary, 1 json.
void BM_IdleTimeRoundTrip(benchmark::State& state) {
  static const bool recorder = (tellum::testing::installSpanRecorder(1000), true);
  (void)recorder;
  const int variant = static_cast<int>(state.range(0));
  Common::SmartPtr<DORVI::ICore> server(makeCore(true));
  Common::SmartPtr<DORVI::ICore> client(makeCore(state.range(1) == 0));
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<TracedDispatch> traced(new TracedDispatch());
  Common::SmartPtr<PlainDispatch> plain(new PlainDispatch());
  server->activate(traced.get(), __FILE__, __LINE__);
  server->activate(plain.get(), __FILE__, __LINE__);
  tellum::testing::setSpanRecording(variant == 2);
  {
    DORVI::ISkeletonObject* served = variant == 0 ? static_cast<DORVI::ISkeletonObject*>(plain.get()) : traced.get();
    Common::SmartPtr<DORVI::IRemoteObject> remote(client->uri2object(listen->object2uri(served).c_str(), ""));
    Common::SmartPtr<dispatchable::IDispatchable2> stub(dispatchable::createDispatchable2Stub(remote.get()));
    for (auto _ : state) {
      int64_t result = 0;
      if (variant == 0) {
        dispatchable::Async_Dispatchable2_idleTime_CompletionHandler handler(&result);
        DORVI::callRemote(remote.get(), dispatchable::Dispatchable2Methods::idleTime, &handler, 0,
                          dispatchable::Dispatchable2Methods::idleTimeArguments);
      } else {
        result = stub->idleTime();
      }
      if (result != 42) state.SkipWithError("wrong answer");
      benchmark::DoNotOptimize(result);
      // The recorder keeps the newest spans only; taking them now and then keeps its memory small.
      if (variant == 2 && state.iterations() % 512 == 0) tellum::testing::takeRecordedSpans();
    }
  }
  tellum::testing::setSpanRecording(true);
  tellum::testing::takeRecordedSpans();
  client->shutdown(true);
  listen->close();
  server->deactivate(traced.get());
  server->deactivate(plain.get());
  server->shutdown(true);
}
BENCHMARK(BM_IdleTimeRoundTrip)
    ->ArgNames({"traced", "json"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
