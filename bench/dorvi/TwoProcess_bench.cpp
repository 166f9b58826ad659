// Two-way calls of a small method between two processes over loopback tcp: this program's core calls the
// "identity" method (one int there and back) of the object that dorvi_peer, a second process with its own
// core, serves; per encoding (the caller's configuration makes it offer that encoding first), with 1 and 8
// calling threads sharing the one connection. Anchor: a gRPC synchronous unary call of the same shape whose
// server (dorvi_bench_grpc_server) is also another process. Reported: calls/s (items_per_second) and the
// per-call latency percentiles p50 and p99 in microseconds (averaged over the calling threads), and what
// a call costs both processes together: CPU time (cpu_us) and thread switches (switches), with the serving
// process's part of the switches apart (srv_switches).
// Beside them: 1 MiB of bytes there and back ("echo") beside a gRPC call carrying 1 MiB of bytes; a new
// connection per call (connect, handshake, first call, close); and a raw ping-pong of a few bytes over a
// blocking loopback socket to a forked process, the floor of any round trip.
//
// Placement: the serving processes start on the processors this program may use, unless the environment
// variable KYR_BENCH_SERVER_CPUS names others (a list as taskset takes it, e.g. "6" or "6-7"): then this
// program, pinned with taskset, and its peers each keep their own processors.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include "CallBenchSupport.h"
#include "ChildProcess.h"
#include "DORVI/Config.h"
#include "DORVI/IConnection.h"
#include "Connection.h"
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

// Moves process `pid` to the processors named by KYR_BENCH_SERVER_CPUS ("6", "5,7", "6-7"), if set.
void placeServer(pid_t pid) {
  const char* list = std::getenv("KYR_BENCH_SERVER_CPUS");
  if (list == nullptr || *list == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const long first = std::strtol(at, &end, 10);
    long last = first;
    if (end == at) throw std::runtime_error(std::string("KYR_BENCH_SERVER_CPUS: not a processor list: ") + list);
    at = end;
    if (*at == '-') {
      last = std::strtol(at + 1, &end, 10);
      at = end;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    if (*at == ',') ++at;
  }
  // Every thread the server has made so far, and those it makes later, which inherit the placement.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof(set), &set);
    }
    closedir(dir);
  }
}

// A server process started from this program's folder; it prints "<prefix><address>" once it serves and
// ends when its input does.
struct ServerProcess {
  ServerProcess(std::vector<std::string> argv, const std::string& prefix) {
    argv[0] = Common::programFolder() + "/" + argv[0];
    process = std::make_unique<dorvipeer::ChildProcess>(argv);
    placeServer(process->pid());
    address = process->line(prefix);
    if (address.empty()) throw std::runtime_error(argv[0] + " did not start: " + process->seen());
    // Threads started while it got ready.
    placeServer(process->pid());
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
                       [](int value) { return dorviCaller->stub->identity(value) == value; },
                       // Only the first thread has made the caller by now.
                       state.thread_index() == 0 ? dorviCaller->peer.process->pid() : -1);
  if (state.thread_index() == 0) dorviCaller.reset();
}
BENCHMARK(BM_DorviTwoProcessCall)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_DorviTwoProcessEcho1MiB(benchmark::State& state) {
  DorviCaller caller(static_cast<int>(state.range(0)));
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131);
  callbench::timeCalls(state, encodingNames[state.range(0)],
                       [&](int) { return caller.stub->bytes(data) == data; }, caller.peer.process->pid());
}
BENCHMARK(BM_DorviTwoProcessEcho1MiB)->DenseRange(0, 2)->UseRealTime()->MinTime(2.0);

// Each call on a connection of its own: connect, handshake, the call, close.
void BM_DorviTwoProcessConnectAndCall(benchmark::State& state) {
  DorviCaller caller(static_cast<int>(state.range(0)));
  caller.stub.reset();
  caller.remote.reset();
  const std::string address = caller.peer.address;
  callbench::timeCalls(state, encodingNames[state.range(0)], [&](int value) {
    Common::SmartPtr<DORVI::IRemoteObject> remote(caller.core->uri2object(address.c_str(), ""));
    if (!remote) return false;
    bool ok = false;
    {
      dorvipeer::PeerObjectStub stub(remote.get());
      ok = stub.identity(value) == value;
    }
    auto* connection = dynamic_cast<DORVI::Connection*>(remote->getConnection());
    if (connection != nullptr) connection->close(false);
    return ok;
  }, caller.peer.process->pid());
}
BENCHMARK(BM_DorviTwoProcessConnectAndCall)->Arg(0)->UseRealTime()->MinTime(2.0);

// A forked process answering each 16-byte message with the same bytes over blocking loopback tcp.
struct RawEchoProcess {
  RawEchoProcess() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("raw echo: cannot listen");
    pid = ::fork();
    if (pid == 0) {
      placeServer(::getpid());
      const int s = ::accept(listener, nullptr, nullptr);
      const int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      char buffer[kSize];
      for (;;) {
        size_t at = 0;
        while (at < kSize) {
          const ssize_t n = ::read(s, buffer + at, kSize - at);
          if (n <= 0) ::_exit(0);
          at += static_cast<size_t>(n);
        }
        if (::write(s, buffer, kSize) != static_cast<ssize_t>(kSize)) ::_exit(0);
      }
    }
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      throw std::runtime_error("raw echo: cannot connect");
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::close(listener);
  }
  ~RawEchoProcess() {
    ::close(socket);
    ::waitpid(pid, nullptr, 0);
  }
  bool pingPong(int value) {
    char buffer[kSize] = {};
    std::memcpy(buffer, &value, sizeof(value));
    if (::write(socket, buffer, kSize) != static_cast<ssize_t>(kSize)) return false;
    size_t at = 0;
    while (at < kSize) {
      const ssize_t n = ::read(socket, buffer + at, kSize - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    int back = 0;
    std::memcpy(&back, buffer, sizeof(back));
    return back == value;
  }
  static constexpr size_t kSize = 16;
  pid_t pid = -1;
  int socket = -1;
};

void BM_RawTwoProcessPingPong(benchmark::State& state) {
  RawEchoProcess raw;
  callbench::timeCalls(state, "raw", [&](int value) { return raw.pingPong(value); }, raw.pid);
}
BENCHMARK(BM_RawTwoProcessPingPong)->UseRealTime()->MinTime(2.0);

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
  callbench::timeCalls(state, "grpc", [](int value) { return callbench::grpcEcho(*grpcCaller->stub, value); },
                       state.thread_index() == 0 ? grpcCaller->server.process->pid() : -1);
  if (state.thread_index() == 0) grpcCaller.reset();
}
BENCHMARK(BM_GrpcTwoProcessUnaryCall)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_GrpcTwoProcessEcho1MiB(benchmark::State& state) {
  GrpcCaller caller;
  std::string blob(1 << 20, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131);
  callbench::timeCalls(state, "grpc", [&](int) { return callbench::grpcEchoBlob(*caller.stub, blob); },
                       caller.server.process->pid());
}
BENCHMARK(BM_GrpcTwoProcessEcho1MiB)->UseRealTime()->MinTime(2.0);

}  // namespace
