// The client instance on the path every export takes: the copy of the signed-in ticket that each remote call
// carries, from 1 and from 8 threads at once (the model's thread, the worker, the message and activity
// threads all ask for it). Signed in once at the in-process stand-in KYR server; no remote call is timed.
#include <benchmark/benchmark.h>

#include <mutex>

#include "DORVI/IConfig.h"
#include "KYRCommon/TextConversion.h"
#include "StandIn.h"
#include "instance/DLLInstanceData.h"

namespace {

using velmokyr::client::DLLInstanceData;

struct SignedIn {
  SignedIn() {
    kyrstandin::Options options;
    options.seed = kyrstandin::readSeed(KYR_STANDIN_TESTDATA "/seed.json");
    server.reset(new kyrstandin::StandIn(options));
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    instance = Common::SmartPtr<DLLInstanceData>(new DLLInstanceData());
    instance->setConnection(core.get(), KYRCommon::utf8StringToWide(server->uri()).c_str());
    instance->parameters().userData.environment = L"ROOT";
    instance->parameters().userData.userName = L"alice";
    instance->setPassCode(L"correct horse");
    instance->getTicket(false);
  }
  std::unique_ptr<kyrstandin::StandIn> server;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DLLInstanceData> instance;
};

// Made once for the program and left to the process's end, like the library's own instance.
SignedIn& signedIn() {
  static SignedIn* s = new SignedIn();
  return *s;
}

void BM_GetTicket(benchmark::State& state) {
  DLLInstanceData& instance = *signedIn().instance;
  for (auto _ : state) {
    const DLLInstanceData::Ticket ticket = instance.getTicket(false);
    benchmark::DoNotOptimize(ticket.ticketHash.data());
  }
}
BENCHMARK(BM_GetTicket)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
