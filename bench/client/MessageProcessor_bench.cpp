// Latency from a request's arrival in the incoming queue to the start of its procedure on the message
// processor's dispatch thread, through the stand-in engine (decoding, control hand-over, the task
// announcement and the run included). Anchor: a bare thread woken through a condition variable that takes
// the engine's control and runs the same procedure, the least such a hand-off can cost. The dispatch
// thread's 200 ms look at its running flag must not show: a delivery wakes it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "VelmoHost.h"
#include "common/DynamicLib.h"
#include "instance/DLLInstanceData.h"
#include "messaging/ClientRequest.h"
#include "messaging/MessageProcessor.h"
#include "model/ModelInterface.h"

namespace {

using namespace velmokyr::client;
using Clock = std::chrono::steady_clock;

velmohost::VelmoHost& host() {
  static velmohost::VelmoHost* h =
      new velmohost::VelmoHost(Common::programFolder() + "/standins/engine/v314", KYR_CLIENT_LIBRARY);
  return *h;
}

std::atomic<long long> started{0};

std::int32_t probe(void*, std::int32_t) {
  started.store(Clock::now().time_since_epoch().count());
  return 1;
}

void defineProbe() {
  host().resetModel();
  host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
      "StandIn_DefineProcedure")("probe", L"probe", 0, nullptr, 1);
  host().engineFunction<int(const char*, std::int32_t (*)(void*, std::int32_t), void*)>("StandIn_SetProcedureHook")(
      "probe", &probe, nullptr);
  host().engineFunction<void(int)>("StandIn_Quiet")(1);
}

// Waits for the probe to have started after `since`; the time it took.
double waitForProbe(Clock::time_point since) {
  const long long from = since.time_since_epoch().count();
  while (started.load() < from) {
  }
  return std::chrono::duration<double>(Clock::duration(started.load() - from)).count();
}

void BM_DeliveryToProcedureStart(benchmark::State& state) {
  defineProbe();
  Common::SmartPtr<DLLInstanceData> instance(new DLLInstanceData());
  auto queue = std::make_shared<ClientMsgQueue>();
  MessageProcessor processor(queue, [instance] { return instance; });
  ClientRequest request;
  request.methodId = kMethodSendRunProcedure;
  request.identifier = L"probe";
  // No receipt (flag 8) and no acknowledgement: only the local hand-off is measured.
  const auto message = buildRequestMessage(*instance->getCore(), L"", L"Q", request, kRequestFlagReplacesPending, 0,
                                           nullptr);
  processor.start();
  for (auto _ : state) {
    const auto since = Clock::now();
    queue->enqueue(std::make_unique<ClientMsgInfo>(message));
    state.SetIterationTime(waitForProbe(since));
  }
  processor.stop();
  host().engineFunction<void(int)>("StandIn_Quiet")(0);
}
BENCHMARK(BM_DeliveryToProcedureStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Anchor_WokenThreadRunsProcedure(benchmark::State& state) {
  defineProbe();
  Velmo& engine = requireVelmo();
  int procedure = 0, count = 0;
  std::int32_t kinds[4] = {};
  engine.VelmoProcedureHandleCreate(L"probe", &procedure, &count, kinds);
  std::mutex mutex;
  std::condition_variable signal;
  int pending = 0;
  bool done = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      signal.wait(lock, [&] { return pending > 0 || done; });
      if (done) return;
      --pending;
      lock.unlock();
      engine.VelmoControlGet(200);
      velmoifc_2_21::ValueRecordT<wchar_t> values[1] = {};
      std::int32_t returned = 0;
      engine.VelmoProcedureRun(procedure, 0, kinds, values, &returned);
      engine.VelmoControlRelease();
      lock.lock();
    }
  });
  for (auto _ : state) {
    const auto since = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++pending;
    }
    signal.notify_one();
    state.SetIterationTime(waitForProbe(since));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  signal.notify_one();
  worker.join();
  engine.VelmoProcedureHandleDelete(procedure);
  host().engineFunction<void(int)>("StandIn_Quiet")(0);
}
BENCHMARK(BM_Anchor_WokenThreadRunsProcedure)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
