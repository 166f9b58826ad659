/*
 * Starts spans for one instrumentation scope and hands flush requests to the shared pipeline.
 * StartSpan settles the parent and the trace id first because the sampler takes both, then gives
 * the span its own identity and lets the sampler's answer choose between a recording span and one
 * that only carries a context.
 */
#include "opentelemetry/sdk/trace/Tracer.h"

#include <limits>

#include "opentelemetry/context/RuntimeContext.h"
#include "opentelemetry/sdk/trace/Span.h"
#include "opentelemetry/trace/Context.h"
#include "opentelemetry/trace/DefaultSpan.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

namespace {

// Clamps to the largest signed count, since a plain cast would turn a huge unsigned timeout
// negative: UINT64_MAX would become -1 microsecond rather than the longest wait.
std::chrono::microseconds toDuration(uint64_t microseconds) noexcept {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max());
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(microseconds < max ? microseconds : max));
}

}  // namespace

Tracer::Tracer(std::shared_ptr<TracerContext> context,
               std::shared_ptr<const instrumentationscope::InstrumentationScope> scope) noexcept
    : context_(std::move(context)), scope_(std::move(scope)) {}

nostd::shared_ptr<opentelemetry::trace::Span> Tracer::StartSpan(
    nostd::string_view name, const opentelemetry::common::KeyValueIterable& attributes,
    const opentelemetry::trace::SpanContextKeyValueIterable& links,
    const opentelemetry::trace::StartSpanOptions& options) noexcept {
  const opentelemetry::trace::SpanContext parent =
      options.parent.IsValid()
          ? options.parent
          : opentelemetry::trace::GetSpan(context::RuntimeContext::GetCurrent())->GetContext();

  IdGenerator& ids = context_->GetIdGenerator();
  const opentelemetry::trace::TraceId trace_id = parent.IsValid() ? parent.trace_id() : ids.GenerateTraceId();
  const SamplingResult sampling =
      context_->GetSampler().ShouldSample(parent, trace_id, name, options.kind, attributes, links);
  // The flag follows IsSampled, while the span type below follows IsRecording, so a span can be
  // recorded without being marked sampled.
  const opentelemetry::trace::SpanContext span_context(
      trace_id, ids.GenerateSpanId(),
      opentelemetry::trace::TraceFlags(sampling.IsSampled() ? opentelemetry::trace::TraceFlags::kIsSampled : 0),
      false);
  // An unrecorded span still carries the trace id and its new span id, so spans started under it
  // stay in the same trace.
  if (!sampling.IsRecording()) {
    return std::make_shared<opentelemetry::trace::DefaultSpan>(span_context);
  }
  return std::make_shared<Span>(context_, scope_, name, span_context, parent, options.kind, attributes, links);
}

void Tracer::ForceFlushWithMicroseconds(uint64_t timeout) noexcept {
  context_->ForceFlush(toDuration(timeout));
}

void Tracer::CloseWithMicroseconds(uint64_t timeout) noexcept {
  context_->ForceFlush(toDuration(timeout));
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
