/*
 * Wires a private trace pipeline whose finished spans land in memory, and turns ids into hex text
 * that can be compared. A span ended through the tracer passes the simple processor synchronously
 * into the buffer that the pipeline shares with its exporter. The process-wide provider is not
 * touched.
 */
#pragma once

// Test support: a recording pipeline that keeps ended spans in memory.

#include <memory>
#include <string>
#include <vector>

#include "Tracer.h"
#include "opentelemetry/exporters/memory/InMemorySpanExporter.h"
#include "opentelemetry/sdk/trace/SimpleSpanProcessor.h"
#include "opentelemetry/sdk/trace/TracerProvider.h"
#include "tellum/SpanContext.h"

namespace tellum {
namespace testing {

using SpanDataList = std::vector<std::unique_ptr<opentelemetry::sdk::trace::SpanData>>;

struct TestPipeline {
  explicit TestPipeline(std::unique_ptr<opentelemetry::sdk::trace::Sampler> sampler =
                            std::make_unique<opentelemetry::sdk::trace::AlwaysOnSampler>()) {
    auto exporter = std::make_unique<opentelemetry::exporter::memory::InMemorySpanExporter>();
    // Taken before the exporter is moved into the processor; afterwards the local pointer is null.
    data = exporter->GetData();
    // Built without Resource::Create, so OTEL_RESOURCE_ATTRIBUTES and the SDK defaults are not
    // merged in.
    provider = std::make_shared<opentelemetry::sdk::trace::TracerProvider>(
        std::make_unique<opentelemetry::sdk::trace::TracerContext>(
            std::make_unique<opentelemetry::sdk::trace::SimpleSpanProcessor>(std::move(exporter)),
            opentelemetry::sdk::resource::Resource(
                opentelemetry::sdk::resource::Resource::Attributes{{"service.name", "tellum-test"}}), std::move(sampler)));
    tracer = std::make_shared<Tracer>(provider->GetTracer("tellum.test", "1.2.3"));
  }

  // Hands over ownership and empties the buffer: a second call returns only spans ended since the
  // first.
  SpanDataList ended() { return data->GetSpans(); }

  std::shared_ptr<opentelemetry::exporter::memory::InMemorySpanData> data;
  std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider;
  std::shared_ptr<ITracer> tracer;
};

// Two lower-case digits per byte, high half first, leading zeros kept: 0x0a gives "0a".
inline std::string hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

inline std::string traceIdOf(const SpanContext& c) { return hex(c.traceId, sizeof c.traceId); }
inline std::string spanIdOf(const SpanContext& c) { return hex(c.spanId, sizeof c.spanId); }
inline std::string traceIdOf(const opentelemetry::sdk::trace::SpanData& d) {
  return hex(d.GetTraceId().Id().data(), 16);
}
inline std::string spanIdOf(const opentelemetry::sdk::trace::SpanData& d) {
  return hex(d.GetSpanId().Id().data(), 8);
}
// A root span yields sixteen zeros, not an empty string.
inline std::string parentIdOf(const opentelemetry::sdk::trace::SpanData& d) {
  return hex(d.GetParentSpanId().Id().data(), 8);
}

inline const StartSpanOptions kNoParent{};

}  // namespace testing
}  // namespace tellum
