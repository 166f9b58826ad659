#pragma once

// What the call benchmarks share: the timed call loop with its latency percentiles, and the gRPC echo
// service and call of the anchor.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_echo.grpc.pb.h"

namespace callbench {

// Runs `call(value)` once per iteration with a value of this thread's own, timing each call; `call`
// returns whether the right answer came back. Reports calls/s (items_per_second) and the latency
// percentiles p50_us and p99_us, averaged over the calling threads.
template <class Call>
void timeCalls(benchmark::State& state, const char* label, Call&& call) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int value = state.thread_index() << 24;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = call(++value);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations());
  if (label != nullptr) state.SetLabel(label);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

// The anchor's server side: answers each value with itself.
class EchoServiceImpl final : public kyrbench::EchoService::Service {
  grpc::Status Echo(grpc::ServerContext*, const kyrbench::EchoValue* request, kyrbench::EchoValue* reply) override {
    reply->set_value(request->value());
    reply->set_blob(request->blob());
    return grpc::Status::OK;
  }
};

// One synchronous unary call of the anchor; whether `value` came back.
inline bool grpcEcho(kyrbench::EchoService::Stub& stub, int value) {
  grpc::ClientContext context;
  kyrbench::EchoValue request;
  kyrbench::EchoValue reply;
  request.set_value(value);
  return stub.Echo(&context, request, &reply).ok() && reply.value() == value;
}

// One synchronous unary call carrying `blob` there and back; whether the same bytes came back.
inline bool grpcEchoBlob(kyrbench::EchoService::Stub& stub, const std::string& blob) {
  grpc::ClientContext context;
  kyrbench::EchoValue request;
  kyrbench::EchoValue reply;
  request.set_blob(blob);
  return stub.Echo(&context, request, &reply).ok() && reply.blob() == blob;
}

}  // namespace callbench
