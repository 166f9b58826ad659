// Two-way calls of a small method between two processes over loopback tcp: this program's core calls the
// "identity" method (one int there and back) of the object that dorvi_peer, a second process with its own
// core, serves; per encoding (the caller's configuration makes it offer that encoding first), with 1 and 8
// calling threads sharing the one connection. Anchor: a gRPC synchronous unary call of the same shape whose
// server (dorvi_bench_grpc_server) is also another process. Reported: calls/s (items_per_second) and the
// per-call latency percentiles p50 and p99 in microseconds (averaged over the calling threads).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include "CallBenchSupport.h"
#include "ChildProcess.h"
#include "DORVI/Config.h"
#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "PeerObject.h"
#include "common/DynamicLib.h"

namespace {


const bool loggingSet = [] {
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
  return true;
}();

const char* const encodingNames[] = {"binary", "json", "rapidjson"};

// A server process started from this program's folder; it prints "<prefix><address>" once it serves and
// ends when its input does.
struct ServerProcess {
  ServerProcess(std::vector<std::string> argv, const std::string& prefix) {
    argv[0] = Common::programFolder() + "/" + argv[0];
    process = std::make_unique<dorvipeer::ChildProcess>(argv);
    address = process->line(prefix);
    if (address.empty()) throw std::runtime_error(argv[0] + " did not start: " + process->seen());
  }
  ~ServerProcess() { process->finish(); }
  std::unique_ptr<dorvipeer::ChildProcess> process;
  std::string address;
};

// The caller's core, configured to offer one encoding first, and the peer's object through it.
struct DorviCaller {
  explicit DorviCaller(int encoding) : peer({"dorvi_peer", "--listen", "tcp://127.0.0.1:0"}, "OBJECT ") {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setBinaryAllowed(encoding == 0);
    config->setJSONAllowed(encoding <= 1);
    core = DORVI::ICore::createInstance(nullptr, config.get());
    remote = core->uri2object(peer.address.c_str(), "");
    const std::string description = remote->getConnection()->getDescription();
    if (description.find(std::string(", ") + encodingNames[encoding] + ", ") == std::string::npos)
      throw std::runtime_error("unexpected encoding: " + description);
    stub = std::make_unique<dorvipeer::PeerObjectStub>(remote.get());
  }
  ~DorviCaller() {
    stub.reset();
    remote.reset();
    core->shutdown(true);
  }
  ServerProcess peer;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IRemoteObject> remote;
  std::unique_ptr<dorvipeer::PeerObjectStub> stub;
};

std::unique_ptr<DorviCaller> dorviCaller;

void BM_DorviTwoProcessCall(benchmark::State& state) {
  if (state.thread_index() == 0) dorviCaller = std::make_unique<DorviCaller>(static_cast<int>(state.range(0)));
  callbench::timeCalls(state, encodingNames[state.range(0)],
                       [](int value) { return dorviCaller->stub->identity(value) == value; });
  if (state.thread_index() == 0) dorviCaller.reset();
}
BENCHMARK(BM_DorviTwoProcessCall)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

struct GrpcCaller {
  GrpcCaller() : server({"dorvi_bench_grpc_server"}, "PORT ") {
    stub = kyrbench::EchoService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + server.address, grpc::InsecureChannelCredentials()));
  }
  ServerProcess server;
  std::unique_ptr<kyrbench::EchoService::Stub> stub;
};

std::unique_ptr<GrpcCaller> grpcCaller;

void BM_GrpcTwoProcessUnaryCall(benchmark::State& state) {
  if (state.thread_index() == 0) grpcCaller = std::make_unique<GrpcCaller>();
  callbench::timeCalls(state, "grpc", [](int value) { return callbench::grpcEcho(*grpcCaller->stub, value); });
  if (state.thread_index() == 0) grpcCaller.reset();
}
BENCHMARK(BM_GrpcTwoProcessUnaryCall)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
