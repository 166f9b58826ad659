// Calls through the binding into the stand-in engine: a pass-through call, and a call whose 1 KB UTF-8
// text is widened for the engine. References: the same entry point called straight through its address,
// and the base layer's own UTF-8 to wide conversion of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "common/CharSetConverter.h"
#include "common/DynamicLib.h"
#include "velmoifc/EntryPoints.h"
#include "velmoifc/VelmoBinding.h"

namespace {

using namespace velmoifc_2_21;

std::string engine() { return Common::programFolder() + "/standins/engine/v314/libvelmo3.dll"; }

// 1 KB of UTF-8: mostly ASCII with some two- and three-byte characters.
std::string kilobyteText() {
  std::string text;
  while (text.size() < 1000) text += "Modell Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC 42; ";
  return text.substr(0, 1024 - 1);
}

struct Quiet {
  velmoifc_Common::DynamicLib lib{engine().c_str()};
  Quiet() { reinterpret_cast<void (*)(int)>(lib.getProcAddress("StandIn_Quiet"))(1); }
};

void BM_DirectEntryPoint(benchmark::State& state) {
  Quiet quiet;
  auto f = reinterpret_cast<entry::InterruptPending<wchar_t>>(quiet.lib.getProcAddress("VelmoInterruptPending"));
  for (auto _ : state) benchmark::DoNotOptimize(f());
}
BENCHMARK(BM_DirectEntryPoint);

void BM_PassThroughCall(benchmark::State& state) {
  Quiet quiet;
  iVelmoW_uni_314 velmo(engine());
  for (auto _ : state) benchmark::DoNotOptimize(velmo.InterruptPending());
}
BENCHMARK(BM_PassThroughCall);

void BM_Utf8ToWideReference(benchmark::State& state) {
  const std::string text = kilobyteText();
  for (auto _ : state) benchmark::DoNotOptimize(Common::utf8ToWide(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToWideReference);

void BM_ConvertingCall(benchmark::State& state) {
  Quiet quiet;
  iVelmoA_UTF8_314 velmo(engine());
  const std::string text = kilobyteText();
  for (auto _ : state) benchmark::DoNotOptimize(velmo.APIPassMessage(1, text.c_str()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConvertingCall);

}  // namespace
