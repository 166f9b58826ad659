#pragma once

// What the call benchmarks share: the timed call loop with its latency percentiles, and the gRPC echo
// service and call of the anchor.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_echo.grpc.pb.h"

namespace callbench {

// CPU time and thread switches of a process so far, read from /proc: what a call costs beyond its
// latency, independent of how busy the machine is. Each thread's switches, voluntary or not, count.
struct ProcessCost {
  double cpuMicros = 0;
  double switches = 0;
  static ProcessCost of(pid_t pid) {
    ProcessCost cost;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      double utime = 0, stime = 0;
      for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
          stime = std::stod(field);
          break;
        }
      }
      cost.cpuMicros = (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (DIR* tasks = opendir((base + "/task").c_str())) {
      while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(base + "/task/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.find("ctxt_switches:") != std::string::npos)
            cost.switches += std::stod(line.substr(line.find(':') + 1));
        }
      }
      closedir(tasks);
    }
    return cost;
  }
};

// Runs `call(value)` once per iteration with a value of this thread's own, timing each call; `call`
// returns whether the right answer came back. Reports calls/s (items_per_second) and the latency
// percentiles p50_us and p99_us, averaged over the calling threads.
// With `server` (the serving process's id, > 0) the first thread also reports what a call costs both
// processes together: cpu_us (CPU time) and switches (thread switches) per call, and srv_switches, the
// serving process's part of the switches.
template <class Call>
void timeCalls(benchmark::State& state, const char* label, Call&& call, pid_t server = -1) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int value = state.thread_index() << 24;
  const bool costed = server > 0 && state.thread_index() == 0;
  ProcessCost ownBefore, serverBefore;
  bool first = true;
  for (auto _ : state) {
    // Taken inside the loop, once all threads have passed its start.
    if (first && costed) {
      ownBefore = ProcessCost::of(getpid());
      serverBefore = ProcessCost::of(server);
    }
    first = false;
    const auto start = Clock::now();
    const bool ok = call(++value);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("wrong answer");
  }
  if (costed && state.iterations() > 1) {
    const ProcessCost own = ProcessCost::of(getpid());
    const ProcessCost served = ProcessCost::of(server);
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us"] =
        (own.cpuMicros - ownBefore.cpuMicros + served.cpuMicros - serverBefore.cpuMicros) / calls;
    state.counters["switches"] =
        (own.switches - ownBefore.switches + served.switches - serverBefore.switches) / calls;
    // The serving process's share apart: its hand-offs are not the caller's.
    state.counters["srv_switches"] = (served.switches - serverBefore.switches) / calls;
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
