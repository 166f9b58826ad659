// A KYR tunnel opened through the client library's export against the stand-in server's WebSocket path, to
// a TCP echo server behind it; beside it, in the same run, the same echo server reached directly over
// loopback. Throughput: 1 MiB written and read back per iteration on one connection (a writer thread, so
// neither side stalls on full buffers). Connect to first byte: a new connection, one byte there and back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "StandInProcess.h"
#include "VelmoHost.h"
#include "common/DynamicLib.h"
#include "testing/TcpEcho.h"
#include "testing/TempDir.h"

namespace {

velmohost::Argument text(const std::string& t) {
  velmohost::Argument a;
  a.kind = velmohost::Argument::Text;
  a.text = t;
  return a;
}
velmohost::Argument number(int v) {
  velmohost::Argument a;
  a.value = v;
  return a;
}


// The echo server, the stand-in with a tunnel "echo/bench" to it, the signed-in library and the tunnel's
// local port; made once for the program.
struct Setup {
  Setup()
      : host(Common::programFolder() + "/standins/engine/v314", KYR_CLIENT_LIBRARY),
        server(KYR_STANDIN_PROGRAM, seed(), "ws://127.0.0.1:0/ws-proxy/backend/") {
    host.resetModel();
    host.setStartupArguments({{"_kyr-modelname", "bench"}, {"_kyr-modelversion", "1.0"}});
    const int environment = host.defineString("environment", "ROOT");
    const int userName = host.defineString("userName", "alice");
    if (host.call("KYR_Initialize", {text(server.uri()), text(files.path()), text(""), text(""), number(0),
                                     number(environment), number(userName), text("correct horse")}) != 1)
      throw std::runtime_error("KYR_Initialize failed");
    tunnelPort = host.exported<int(const wchar_t*)>("KYR_Tunnel_Start")(L"echo/bench");
    if (tunnelPort <= 0) throw std::runtime_error("KYR_Tunnel_Start failed");
  }
  std::string seed() {
    nlohmann::json seed;
    std::ifstream(std::string(KYR_STANDIN_TESTDATA) + "/seed.json") >> seed;
    seed["tunnels"] = {{{"id", 1}, {"context", "echo/bench"}, {"socketAddress", "127.0.0.1:" + std::to_string(echo.port())}}};
    std::ofstream(files.file("seed.json")) << seed.dump();
    return files.file("seed.json");
  }

  kyrtest::TcpEcho echo;
  kyrtest::TempDir files{"kyr-tunnel-bench"};
  velmohost::VelmoHost host;
  velmohost::StandInProcess server;
  int tunnelPort = 0;
};

bool setupMade = false;

Setup& setup() {
  // Never destroyed: the library's threads and the stand-in live to the program's end.
  static Setup* s = new Setup();
  setupMade = true;
  return *s;
}

int portOf(int64_t tunnelled) { return tunnelled != 0 ? setup().tunnelPort : setup().echo.port(); }

void BM_Throughput(benchmark::State& state) {
  const std::string block(1 << 20, 'x');
  kyrtest::TcpClient client(portOf(state.range(0)));
  if (!client.connected()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    std::thread writer([&] { client.send(block); });
    const std::string back = client.receive(block.size());
    writer.join();
    if (back.size() != block.size()) {
      state.SkipWithError("short echo");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.SetLabel(state.range(0) != 0 ? "tunnel" : "direct");
}
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectToFirstByte(benchmark::State& state) {
  const int port = portOf(state.range(0));
  for (auto _ : state) {
    kyrtest::TcpClient client(port);
    if (client.roundTrip("x") != "x") {
      state.SkipWithError("no echo");
      return;
    }
  }
  state.SetLabel(state.range(0) != 0 ? "tunnel" : "direct");
}
// A bounded number of connections: over a WebSocket remote the tunnel cannot tell a closed local client
// from one that only ended its sending, so it holds each remote connection until the idle bound passes,
// and the echo server takes only TcpEcho::kMaxConnections at once.
BENCHMARK(BM_ConnectToFirstByte)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kyrtest::TcpEcho::kMaxConnections - 4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

// The library is finalised before the program ends, as a model ends it: its threads must be gone before the
// process's static objects are destroyed at exit.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setupMade) setup().host.call("KYR_Finalize", {});
  return 0;
}
