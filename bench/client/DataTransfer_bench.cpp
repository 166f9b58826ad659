// Data transfer between the model and value arrays through the stand-in engine: 100k
// values written into a one-dimensional identifier, 1000 read back; beside them the engine's own
// assignments of the same values without the client, to tell the client's share from the engine's.
#include <benchmark/benchmark.h>

#include "VelmoHost.h"
#include "model/DataTransfer.h"
#include "model/ModelInterface.h"
#include "common/DynamicLib.h"

namespace {

using namespace velmokyr::client;

velmohost::VelmoHost& host() {
  static velmohost::VelmoHost* h =
      new velmohost::VelmoHost(Common::programFolder() + "/standins/engine/v314", KYR_CLIENT_LIBRARY);
  return *h;
}

// A fresh model with the set "i" and the number identifier "x" over it; returns a handle on "x".
int freshModel() {
  host().resetModel();
  host().engineFunction<int(const char*, const wchar_t*, const char*, const wchar_t*)>("StandIn_DefineSet")(
      "i", L"i", "", L"");
  host().engineFunction<int(const char*, const wchar_t*, int, int, int)>("StandIn_DefineIdentifier")("x", L"x", 0, 1,
                                                                                                        0);
  host().engineFunction<int(const char*, const char*, int, const char*)>("StandIn_SetIdentifierDomain")("x", "i", -1,
                                                                                                         nullptr);
  int handle = 0;
  requireVelmo().VelmoIdentifierHandleCreate(L"x", nullptr, nullptr, 0, &handle);
  return handle;
}

KYRValueArray values(int n) {
  KYRValueArray a;
  a.dataStorage = 1;
  a.dimension = 1;
  a.card = n;
  for (int k = 0; k < n; ++k) {
    KYRTuple t;
    t.index.push_back(L"e" + std::to_wstring(k));
    a.tuple.push_back(t);
    a.doubleValue.push_back(k);
  }
  return a;
}

void BM_WriteValues(benchmark::State& state) {
  const KYRValueArray array = values(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const int handle = freshModel();
    state.ResumeTiming();
    setHandleFromKYRValue(handle, array);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteValues)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadValues(benchmark::State& state) {
  const int handle = freshModel();
  setHandleFromKYRValue(handle, values(static_cast<int>(state.range(0))));
  KYRValueArray back;
  std::wstring name;
  for (auto _ : state) getKYRValueFromHandle(handle, back, name, true);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadValues)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The engine alone: the elements made by name and the values assigned in the same batches, no client.
void BM_EngineOwnAssignments(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::wstring> names;
  for (int k = 0; k < n; ++k) names.push_back(L"e" + std::to_wstring(k));
  Velmo& engine = requireVelmo();
  for (auto _ : state) {
    state.PauseTiming();
    const int handle = freshModel();
    int set = 0;
    engine.VelmoAttributeCallDomain(handle, &set);
    state.ResumeTiming();
    std::vector<std::int32_t> tuples(1024);
    std::vector<velmoifc_2_21::ValueRecordT<wchar_t>> records(1024);
    for (int first = 0; first < n; first += 1024) {
      const int count = std::min(1024, n - first);
      for (int k = 0; k < count; ++k) {
        std::int32_t created = 0;
        engine.VelmoSetElementNumber(set, names[static_cast<size_t>(first + k)].c_str(), 1, &tuples[static_cast<size_t>(k)],
                                     &created);
        records[static_cast<size_t>(k)].Double = first + k;
      }
      engine.VelmoSetAddElementRecursiveMulti(set, count, tuples.data());
      engine.VelmoValueAssignMulti(handle, count, tuples.data(), records.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineOwnAssignments)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

