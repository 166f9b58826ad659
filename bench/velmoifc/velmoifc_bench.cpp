// Calls through the binding into the stand-in engine: a pass-through call, and a call whose 1 KB UTF-8
// text is widened for the engine. References: the same entry point called straight through its address,
// and the base layer's own UTF-8 to wide conversion of the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <type_traits>

#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "common/DynamicLib.h"
#include "velmoifc/EntryPoints.h"
#include "velmoifc/VelmoBinding.h"

namespace {

using namespace velmoifc_2_21;

std::string engine() { return Common::programFolder() + "/standins/engine/v314/libvelmo3.dll"; }

// 1 KB of UTF-8: mostly ASCII with some two- and three-byte characters.
std::string kilobyteText() {
  // One piece is 23 bytes long. Its literal is split before the "e" because a hexadecimal escape
  // would otherwise take that letter as a further digit.
  std::string text;
  while (text.size() < 1000) text += "Modell Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC 42; ";
  // The loop stops after 44 pieces, at 1012 bytes, so the limit of 1023 removes nothing here. With
  // a different piece the cut could fall inside a multi-byte character and leave invalid UTF-8.
  return text.substr(0, 1024 - 1);
}

// Loads the engine and switches its quiet mode on. The object must outlive the function pointers
// taken from its library, so the benchmarks declare it first.
struct Quiet {
  velmoifc_Common::DynamicLib lib{engine().c_str()};
  Quiet() { reinterpret_cast<void (*)(int)>(lib.getProcAddress("StandIn_Quiet"))(1); }
};

void BM_DirectEntryPoint(benchmark::State& state) {
  Quiet quiet;
  // The address is looked up once outside the loop, which leaves only the indirect call to be
  // timed.
  auto f = reinterpret_cast<entry::InterruptPending<wchar_t>>(quiet.lib.getProcAddress("VelmoInterruptPending"));
  for (auto _ : state) benchmark::DoNotOptimize(f());
}
BENCHMARK(BM_DirectEntryPoint);

void BM_PassThroughCall(benchmark::State& state) {
  Quiet quiet;
  iVelmoW_uni_314 velmo(engine());
  for (auto _ : state) benchmark::DoNotOptimize(velmo.VelmoInterruptPending());
}
BENCHMARK(BM_PassThroughCall);

void BM_Utf8ToWideReference(benchmark::State& state) {
  const std::string text = kilobyteText();
  for (auto _ : state) benchmark::DoNotOptimize(Common::utf8ToWide(text));
  // Counts the UTF-8 input bytes, 1012 per iteration, as the converting call does, so the two
  // throughputs compare directly.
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

// Iterating 100k text values with ValueNext's text form: the engine writes each value into the record.
constexpr int kValues = 100000;

// The base is constructed first, so the library is loaded when the constructor body looks up its
// functions, and it is still loaded while the destructor body runs. The destructor undoes the
// settings so that they do not reach later benchmarks.
struct TextValues : Quiet {
  TextValues() {
    reinterpret_cast<void (*)(int)>(lib.getProcAddress("StandIn_RecordsAreText"))(1);
    reinterpret_cast<void (*)(const char*, const char*, const wchar_t*)>(lib.getProcAddress("StandIn_SetText"))(
        "VelmoValueNextW", "", L"Gr\u00f6\u00dfe 42");
  }
  ~TextValues() {
    reinterpret_cast<void (*)(int)>(lib.getProcAddress("StandIn_RecordsAreText"))(0);
    reinterpret_cast<void (*)()>(lib.getProcAddress("StandIn_Reset"))();
  }
};

void BM_ValueNextTextDirect(benchmark::State& state) {
  TextValues values;
  auto f = reinterpret_cast<entry::ValueNext<wchar_t>>(values.lib.getProcAddress("VelmoValueNextW"));
  wchar_t buffer[256];
  std::int32_t tuple[2];
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      // Made anew for each value, because the engine writes into the record and the capacity of
      // 256 has to be in place again before the next call.
      StringRecordT<wchar_t> record{256, buffer};
      benchmark::DoNotOptimize(f(7, tuple, reinterpret_cast<ValueRecordT<wchar_t>*>(&record)));
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ValueNextTextDirect)->Unit(benchmark::kMillisecond);

// The character type must be the one the binding class works with, as it decides both the record
// type and the method called.
template <class Class, class C>
void valueNextText(benchmark::State& state) {
  TextValues values;
  Class velmo(engine());
  // The capacity counts units of the character type: the text "Größe 42" takes 8 wide characters
  // but 10 bytes in UTF-8.
  C buffer[256];
  std::int32_t tuple[2];
  for (auto _ : state) {
    for (int i = 0; i < kValues; ++i) {
      StringRecordT<C> record{256, buffer};
      // The two classes name the method differently. The branch not taken is discarded at compile
      // time, so each class needs only its own name.
      if constexpr (std::is_same_v<C, wchar_t>) {
        benchmark::DoNotOptimize(velmo.VelmoValueNext(7, tuple, &record));
      } else {
        benchmark::DoNotOptimize(velmo.ValueNext(7, tuple, &record));
      }
    }
  }
  // Counts single values, 100000 per iteration, so the rate reads as values per second.
  state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_ValueNextTextUtf8(benchmark::State& state) { valueNextText<iVelmoA_UTF8_314, char>(state); }
BENCHMARK(BM_ValueNextTextUtf8)->Unit(benchmark::kMillisecond);

void BM_ValueNextTextWide(benchmark::State& state) { valueNextText<iVelmoW_uni_314, wchar_t>(state); }
BENCHMARK(BM_ValueNextTextWide)->Unit(benchmark::kMillisecond);

}  // namespace
