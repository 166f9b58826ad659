/*
 * Defines the sampling decision for a new span and the interface that makes it, with one
 * implementation that ignores all its inputs. The result answers two separate questions, whether
 * the span is recorded and whether it is sampled.
 */
#pragma once

#include "opentelemetry/Export.h"
#include "opentelemetry/common/KeyValueIterable.h"
#include "opentelemetry/trace/Span.h"
#include "opentelemetry/trace/SpanContext.h"
#include "opentelemetry/trace/SpanContextKeyValueIterable.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// The three values allow recording without sampling, but not sampling without recording.
enum class Decision { DROP, RECORD_ONLY, RECORD_AND_SAMPLE };

struct SamplingResult {
  Decision decision;
  // Tests for "not DROP", so RECORD_ONLY gives true here and false from IsSampled.
  bool IsRecording() const noexcept { return decision != Decision::DROP; }
  bool IsSampled() const noexcept { return decision == Decision::RECORD_AND_SAMPLE; }
};

// Decides for each new span whether it is recorded and sampled; called from any thread.
class OPENTELEMETRY_API Sampler {
public:
  virtual ~Sampler() = default;
  // An override must handle its own failures, because an exception that leaves a noexcept method
  // terminates the process. It must also guard any state it changes, as calls may overlap.
  virtual SamplingResult ShouldSample(const opentelemetry::trace::SpanContext& parent_context,
                                      const opentelemetry::trace::TraceId& trace_id, nostd::string_view name,
                                      opentelemetry::trace::SpanKind span_kind,
                                      const opentelemetry::common::KeyValueIterable& attributes,
                                      const opentelemetry::trace::SpanContextKeyValueIterable& links) noexcept = 0;
};

// Records and samples every span, whatever the parent's flags say.
class OPENTELEMETRY_API AlwaysOnSampler final : public Sampler {
public:
  SamplingResult ShouldSample(const opentelemetry::trace::SpanContext&, const opentelemetry::trace::TraceId&,
                              nostd::string_view, opentelemetry::trace::SpanKind,
                              const opentelemetry::common::KeyValueIterable&,
                              const opentelemetry::trace::SpanContextKeyValueIterable&) noexcept override {
    return {Decision::RECORD_AND_SAMPLE};
  }
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
