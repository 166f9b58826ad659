// Costs paid once per remote call: writing the caller's identifier, activating a received one for the
// served call, and a span around the call. The anchor draws ids and prints the same identifier text the
// plain way.

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <random>

#include "Meter.h"
#include "Tracer.h"
#include "opentelemetry/sdk/metrics/MeterProvider.h"
#include "opentelemetry/sdk/trace/BatchSpanProcessor.h"
#include "opentelemetry/sdk/trace/SimpleSpanProcessor.h"
#include "opentelemetry/sdk/trace/TracerProvider.h"
#include "opentelemetry/trace/NoopTracer.h"
#include "tellum/SpanContextPropagator.h"

namespace {

namespace otel = tellum::opentelemetry;

// Drops every span, so the figures are the library's own and not a store's.
class DiscardingExporter final : public otel::sdk::trace::SpanExporter {
public:
  // Takes the spans over as a list of owning pointers, so resetting each one frees its record
  // inside the call. The cost of destroying a span therefore stays in the figures, while nothing
  // is formatted or sent.
  otel::sdk::common::ExportResult Export(
      const otel::nostd::span<std::unique_ptr<otel::sdk::trace::SpanData>>& spans) noexcept override {
    for (auto& span : spans) {
      benchmark::DoNotOptimize(span.get());
      span.reset();
    }
    return otel::sdk::common::ExportResult::kSuccess;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override { return true; }
};

// The provider is a function-local static: it is built once, even when several benchmark threads
// arrive together, and then shared by all callers. Each call returns a new tracer wrapper around
// it. The simple processor passes a span to the exporter as the span ends, so that work falls on
// the measured thread.
std::shared_ptr<tellum::ITracer> recordingTracer() {
  static const auto provider = std::make_shared<otel::sdk::trace::TracerProvider>(
      std::make_unique<otel::sdk::trace::TracerContext>(
          std::make_unique<otel::sdk::trace::SimpleSpanProcessor>(std::make_unique<DiscardingExporter>())));
  return std::make_shared<tellum::Tracer>(provider->GetTracer("bench", "1"));
}

// Version, trace id of 32 hexadecimal digits, span id of 16 and flags, 55 characters in all. This
// is the same shape as the text the anchor prints.
const char kIdentifier[] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

void BM_Anchor_Mt19937IdsAndSnprintf(benchmark::State& state) {
  // The fixed seed gives the same sequence of ids in each run.
  std::mt19937_64 random(42);
  char text[64];
  for (auto _ : state) {
    const uint64_t traceHigh = random();
    const uint64_t traceLow = random();
    const uint64_t span = random();
    // The zero padding keeps each field at its full width: a half of value 0x1f prints as
    // 000000000000001f. The text is thus 55 characters long whatever the ids are, and fits the
    // 64-byte buffer with its terminator.
    std::snprintf(text, sizeof text, "00-%016" PRIx64 "%016" PRIx64 "-%016" PRIx64 "-%02x", traceHigh, traceLow,
                  span, 1u);
    // The copy into a string is part of the measurement, because the propagator call compared with
    // this also returns its identifier as a std::string.
    std::string identifier(text);
    benchmark::DoNotOptimize(identifier);
  }
}
BENCHMARK(BM_Anchor_Mt19937IdsAndSnprintf);

void BM_GetCurrentSpanContextIdentifier(benchmark::State& state) {
  std::shared_ptr<tellum::ISpan> span = recordingTracer()->StartSpan("active", {}, tellum::StartSpanOptions());
  // Activated once outside the loop, so only reading the current context is timed. The scope is
  // declared after the span and is therefore destroyed before it, leaving no active span behind
  // for the next benchmark.
  auto scope = tellum::ITracer::WithActiveSpan(span);
  for (auto _ : state) {
    std::string identifier = tellum::SpanContextPropagator::getCurrentSpanContextIdentifier();
    benchmark::DoNotOptimize(identifier);
  }
}
BENCHMARK(BM_GetCurrentSpanContextIdentifier);

// Measures the same call without a span made active here, which relies on the other benchmarks
// having released their scopes.
void BM_GetCurrentSpanContextIdentifier_NothingActive(benchmark::State& state) {
  for (auto _ : state) {
    std::string identifier = tellum::SpanContextPropagator::getCurrentSpanContextIdentifier();
    benchmark::DoNotOptimize(identifier);
  }
}
BENCHMARK(BM_GetCurrentSpanContextIdentifier_NothingActive);

void BM_SetSpanContextFromIdentifier(benchmark::State& state) {
  const std::string identifier = kIdentifier;
  for (auto _ : state) {
    tellum::SpanContext context = tellum::SpanContextPropagator::setSpanContextFromIdentifier(identifier);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_SetSpanContextFromIdentifier);

void BM_ActivateAndDetachRemoteIdentifier(benchmark::State& state) {
  const std::string identifier = kIdentifier;
  for (auto _ : state) {
    // The token dies at the end of each iteration, so detaching is timed together with activating.
    // Holding tokens beyond the iteration would stack contexts and measure something else.
    auto token = tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(identifier);
    benchmark::DoNotOptimize(token.get());
  }
}
BENCHMARK(BM_ActivateAndDetachRemoteIdentifier)->Threads(1)->Threads(4);

// Shared by the recording, batch and no-op benchmarks, so that their figures differ by the tracer
// alone. The options are built once outside the loop, whereas the attribute list is built anew for
// each span and counts towards its cost.
void startEndThreeAttributes(benchmark::State& state, const std::shared_ptr<tellum::ITracer>& tracer) {
  tellum::StartSpanOptions options;
  options.kind = 2;
  for (auto _ : state) {
    auto span = tracer->StartSpan(
        "KYRStorageService.GetObjectVersion",
        {{"rpc.system", "dorvi"}, {"rpc.method", std::string_view("GetObjectVersion")}, {"kyr.attempt", int64_t(1)}},
        options);
    // Ending inside the loop includes the hand-over to the processor in the time.
    span->End();
  }
}

void BM_StartEndSpanThreeAttributes(benchmark::State& state) {
  startEndThreeAttributes(state, recordingTracer());
}
BENCHMARK(BM_StartEndSpanThreeAttributes)->Threads(1)->Threads(4);

// The same with the batch processor the provider uses, its worker discarding the batches; spans that
// find the queue full are dropped, and the share of them is reported.
void BM_StartEndSpanThreeAttributes_BatchProcessor(benchmark::State& state) {
  // A plain view of the processor, which the provider owns. It stays usable because the provider
  // is static as well.
  static otel::sdk::trace::BatchSpanProcessor* processor = nullptr;
  // The initialiser runs once, and other threads wait for it, so each of them finds the pointer
  // set. The pointer has to be taken before the processor is moved into the context.
  static const auto provider = [] {
    auto batch = std::make_unique<otel::sdk::trace::BatchSpanProcessor>(std::make_unique<DiscardingExporter>(),
                                                                        otel::sdk::trace::BatchSpanProcessorOptions());
    processor = batch.get();
    return std::make_shared<otel::sdk::trace::TracerProvider>(
        std::make_unique<otel::sdk::trace::TracerContext>(std::move(batch)));
  }();
  // The processor outlives a single run and its drop count keeps growing, so the run reports a
  // difference: 500 before and 620 after gives 120.
  const uint64_t droppedBefore = processor->GetDroppedSpans();
  startEndThreeAttributes(state, std::make_shared<tellum::Tracer>(provider->GetTracer("bench", "1")));
  // Counters are summed over the threads. The drop count belongs to the whole processor, so if
  // each of four threads reported it, the result would be about four times too high.
  if (state.thread_index() == 0) {
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(processor->GetDroppedSpans() - droppedBefore));
  }
}
BENCHMARK(BM_StartEndSpanThreeAttributes_BatchProcessor)->Threads(1)->Threads(4);

// Gives the share of the cost that remains without recording: building the attribute list and
// passing through the wrapper.
void BM_StartEndSpanThreeAttributes_NoopTracer(benchmark::State& state) {
  startEndThreeAttributes(state,
                          std::make_shared<tellum::Tracer>(std::make_shared<otel::trace::NoopTracer>()));
}
BENCHMARK(BM_StartEndSpanThreeAttributes_NoopTracer);

void BM_StartActivateEndChildSpan(benchmark::State& state) {
  auto tracer = recordingTracer();
  std::shared_ptr<tellum::ISpan> parent = tracer->StartSpan("parent", {}, tellum::StartSpanOptions());
  // The parent stays active through the whole loop, so each child finds it as the current span
  // when it starts.
  auto parentScope = tellum::ITracer::WithActiveSpan(parent);
  for (auto _ : state) {
    std::shared_ptr<tellum::ISpan> span = tracer->StartSpan("child", {}, tellum::StartSpanOptions());
    // Declared after the span, so at the end of the iteration the scope goes first and makes the
    // parent current again before the child is released. Otherwise the next child would start
    // under this one.
    auto scope = tellum::ITracer::WithActiveSpan(span);
    span->End();
  }
}
BENCHMARK(BM_StartActivateEndChildSpan);

// A counter with three attributes, as every remote call would count itself, from 1 and 8 threads into one
// aggregation (no reader, so nothing is ever collected).
void BM_CounterAddThreeAttributes(benchmark::State& state) {
  // Both statics are shared by all threads, so the adds meet in one aggregation. The context is
  // declared first and is thus destroyed after the counter made from it.
  static const auto context = std::make_shared<otel::sdk::metrics::MeterContext>();
  static const auto counter = tellum::Meter(context->GetMeter("bench", "1", "")).CreateUInt64Counter("kyr.calls", "", "");
  for (auto _ : state) {
    // The list is a temporary that lives until the end of this statement, so the view over it is
    // passed straight to the call and not kept in a variable. The attribute values do not vary, so
    // the adds count under one attribute set.
    counter->Add(1, tellum::common::KeyValueIterableView<std::initializer_list<tellum::common::KeyValue>>(
                        {{"rpc.system", "dorvi"}, {"rpc.method", std::string_view("GetObjectVersion")},
                         {"kyr.attempt", int64_t(1)}}));
  }
}
BENCHMARK(BM_CounterAddThreeAttributes)->Threads(1)->Threads(8);

}  // namespace
