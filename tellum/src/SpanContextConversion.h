#pragma once

#include "opentelemetry/trace/SpanContext.h"
#include "tellum/SpanContext.h"

namespace tellum {

// Field by field; the tracing layer keeps no trace state, so nothing is dropped either way.
inline opentelemetry::trace::SpanContext toOpenTelemetry(const SpanContext& context) noexcept {
  return opentelemetry::trace::SpanContext(opentelemetry::trace::TraceId(context.traceId),
                                           opentelemetry::trace::SpanId(context.spanId),
                                           opentelemetry::trace::TraceFlags(context.traceFlags), context.isRemote);
}

inline SpanContext fromOpenTelemetry(const opentelemetry::trace::SpanContext& context) noexcept {
  SpanContext result;
  context.trace_id().CopyBytesTo(result.traceId);
  context.span_id().CopyBytesTo(result.spanId);
  result.traceFlags = context.trace_flags().flags();
  result.isRemote = context.IsRemote();
  return result;
}

}  // namespace tellum
