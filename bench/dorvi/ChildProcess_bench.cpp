// Child processes. (1) The time from createProcess to the first answered call of the new slave: the
// factory starts dorvi_child as a slave, waits for its registration, looks up the slave's "PeerObject" over
// the registration's connection and calls "identity" once (the slave is closed outside the timing).
// (2) Two-way calls of "identity" to a helper process that a gateway process (dorvi_child --gateway)
// started through its process manager: over the forwarded connection through the gateway, beside a direct
// tcp connection to the same helper in the same run. Reported: time per iteration, and calls/s
// (items_per_second).

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include "ChildProcess.h"
#include "DORVI/Config.h"
#include "DORVI/IChildProcessFactory.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "PeerObject.h"
#include "StartInfo.h"
#include "common/DynamicLib.h"

namespace {

const bool loggingSet = [] {
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
  return true;
}();

std::string childProgram() { return Common::programFolder() + "/dorvi_child"; }

Common::SmartPtr<DORVI::ICore> makeCore() {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

void BM_CreateProcessToFirstCall(benchmark::State& state) {
  Common::SmartPtr<DORVI::ICore> core = makeCore();
  Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo({childProgram(), "--slave"}));
  for (auto _ : state) {
    Common::SmartPtr<DORVI::IChildProcess> child(core->getChildProcessFactory()->createProcess(info.get()));
    Common::SmartPtr<DORVI::IRemoteObject> remote(child->getObjectRegister()->lookupRemoteObject("PeerObject"));
    if (dorvipeer::PeerObjectStub(remote.get()).identity(7) != 7) state.SkipWithError("wrong answer");
    state.PauseTiming();
    remote.reset();
    child->close();
    state.ResumeTiming();
  }
  core->shutdown(true);
}
BENCHMARK(BM_CreateProcessToFirstCall)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The gateway, its helper and this program's core, shared by the two call benchmarks of one run.
struct Gateway {
  Gateway() : process({childProgram(), "--gateway"}) {
    std::string base = process.line("LISTEN ");
    if (base.empty()) throw std::runtime_error("gateway did not start: " + process.seen());
    if (base.back() == '/') base.pop_back();
    core = makeCore();
    Common::SmartPtr<DORVI::IObjectRegister> helper(core->getRemoteObjectRegister((base + "/helper").c_str(), ""));
    forwarded = helper->lookupRemoteObject("PeerObject");
    const std::string direct = process.line("DIRECT ");
    if (!forwarded || direct.empty()) throw std::runtime_error("helper not reached: " + process.seen());
    directObject = core->uri2object(direct.c_str(), "");
  }
  ~Gateway() {
    forwarded.reset();
    directObject.reset();
    core->shutdown(true);
    process.finish();
  }
  dorvipeer::ChildProcess process;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IRemoteObject> forwarded;
  Common::SmartPtr<DORVI::IRemoteObject> directObject;
};

Gateway& gateway() {
  static Gateway* made = new Gateway();  // ends with the program; its children end with their input
  return *made;
}

void callLoop(benchmark::State& state, DORVI::IRemoteObject* remote) {
  dorvipeer::PeerObjectStub stub(remote);
  int value = 0;
  for (auto _ : state) {
    if (stub.identity(value) != value) state.SkipWithError("wrong answer");
    ++value;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CallOverForwardedConnection(benchmark::State& state) { callLoop(state, gateway().forwarded.get()); }
void BM_CallOverDirectTcp(benchmark::State& state) { callLoop(state, gateway().directObject.get()); }
BENCHMARK(BM_CallOverForwardedConnection)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CallOverDirectTcp)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
