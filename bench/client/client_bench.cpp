// The client helpers on their hot paths: formatting a catalogue message with three arguments (every error
// and progress line), and evaluating a 200-word authorisation string (storage listings do it per item).
// Reference: building the whole catalogue, which happens once per language selection.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TicketSupport.h"

namespace {

void BM_FormatMessageThreeArguments(benchmark::State& state) {
  const MsgLib& catalogue = MsgLib::instance();
  std::wstring out;
  for (auto _ : state) {
    MsgLib::formatMessage(catalogue, out, 3, KYRMSG_CLI_INVARG_IDX, L"sessionList", L"string", L"integer");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatMessageThreeArguments);

void BM_BuildCatalogue(benchmark::State& state) {
  for (auto _ : state) {
    MsgLib catalogue(0);
    benchmark::DoNotOptimize(&catalogue);
  }
}
BENCHMARK(BM_BuildCatalogue)->Unit(benchmark::kMicrosecond);

// 200 words over users, groups and whole environments, none of which settles the answer early.
std::wstring authorizationString() {
  std::wstring text;
  for (int i = 0; i < 200; ++i) {
    const int environment = 1 + i % 7;
    const bool group = i % 3 == 0;
    const int member = i % 5 == 0 ? 0xFFFF : 10 + i;
    KYRCommon::encodeAuthorizationWord(text, environment | (group ? 0x80 : 0) | (member << 8), i % 2 == 0,
                                       i % 3 == 0, i % 5 == 0, i % 11 == 0);
  }
  return text;
}

void BM_EvaluateAuthorization200Words(benchmark::State& state) {
  const std::wstring text = authorizationString();
  const int32_t user = 3 | (42 << 8);
  const std::vector<int32_t> groups{3 | 0x80 | (7 << 8), 3 | 0x80 | (9 << 8), 4 | 0x80 | (7 << 8)};
  for (auto _ : state) benchmark::DoNotOptimize(KYRCommon::evaluateAuthorization(text.c_str(), user, groups));
}
BENCHMARK(BM_EvaluateAuthorization200Words);

}  // namespace
