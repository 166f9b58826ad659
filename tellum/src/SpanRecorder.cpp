/*
 * Installs a global OpenTelemetry tracer provider that keeps ended spans in memory, and turns them
 * into plain records on request. The exporter and this code share one span buffer: installing
 * publishes it and taking drains it, so without an installation there is nothing to take. A
 * separate switch decides, as each span starts, whether it is recorded.
 */
#include "tellum/testing/SpanRecorder.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <variant>

#include "TestPipeline.h"
#include "opentelemetry/exporters/memory/InMemorySpanExporter.h"
#include "opentelemetry/sdk/trace/Sampler.h"
#include "opentelemetry/sdk/trace/SimpleSpanProcessor.h"
#include "opentelemetry/sdk/trace/TracerProvider.h"
#include "opentelemetry/trace/Provider.h"

namespace tellum {
namespace testing {

namespace {

namespace otel = opentelemetry;

std::mutex recorderLock;
std::shared_ptr<otel::exporter::memory::InMemorySpanData> recorded;

// Read by the sampler when a span starts, so a change affects later spans and not those already
// running.
std::atomic<bool> recording{true};

class SwitchedSampler final : public otel::sdk::trace::Sampler {
public:
  otel::sdk::trace::SamplingResult ShouldSample(const otel::trace::SpanContext&, const otel::trace::TraceId&,
                                                otel::nostd::string_view, otel::trace::SpanKind,
                                                const otel::common::KeyValueIterable&,
                                                const otel::trace::SpanContextKeyValueIterable&) noexcept override {
    return {recording ? otel::sdk::trace::Decision::RECORD_AND_SAMPLE : otel::sdk::trace::Decision::DROP};
  }
};

}  // namespace

void installSpanRecorder(size_t capacity) {
  auto exporter = std::make_unique<otel::exporter::memory::InMemorySpanExporter>(capacity);
  // Must be fetched before the exporter is moved into the processor.
  auto data = exporter->GetData();
  auto provider = std::make_shared<otel::sdk::trace::TracerProvider>(std::make_unique<otel::sdk::trace::TracerContext>(
      std::make_unique<otel::sdk::trace::SimpleSpanProcessor>(std::move(exporter)),
      otel::sdk::resource::Resource::Create({{"service.name", "span-recorder"}}), std::make_unique<SwitchedSampler>()));
  otel::trace::Provider::SetTracerProvider(provider);
  std::lock_guard<std::mutex> hold(recorderLock);
  // A repeated installation replaces the buffer, so spans not yet taken from the earlier one are
  // no longer returned.
  recorded = std::move(data);
}

void setSpanRecording(bool on) { recording = on; }

std::vector<RecordedSpan> takeRecordedSpans() {
  std::shared_ptr<otel::exporter::memory::InMemorySpanData> data;
  {
    std::lock_guard<std::mutex> hold(recorderLock);
    // Copying the pointer keeps the buffer alive if another thread installs a new one meanwhile,
    // and lets the conversion run without the lock.
    data = recorded;
  }
  std::vector<RecordedSpan> spans;
  if (!data) return spans;
  for (const auto& d : data->GetSpans()) {
    RecordedSpan s;
    s.name = d->GetName();
    s.kind = static_cast<int32_t>(d->GetSpanKind());
    s.traceId = traceIdOf(*d);
    s.spanId = spanIdOf(*d);
    s.parentId = parentIdOf(*d);
    s.status = static_cast<int32_t>(d->GetStatus());
    s.description = d->GetDescription();
    for (const auto& e : d->GetEvents()) s.events.push_back(e.name);
    for (const auto& a : d->GetAttributes()) {
      // Keeps string attributes only; values of other types are left out of the record.
      if (const auto* text = std::get_if<std::string>(&a.second)) s.attributes[a.first] = *text;
    }
    if (const auto* scope = d->GetInstrumentationScope()) {
      s.scopeName = scope->GetName();
      s.scopeVersion = scope->GetVersion();
    }
    spans.push_back(std::move(s));
  }
  return spans;
}

}  // namespace testing
}  // namespace tellum
