#pragma once

#include "opentelemetry/trace/Span.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// A non-recording span that only carries a context: the active span of a context that holds none, a remote
// parent, and the one span of the no-op tracer.
class OPENTELEMETRY_API DefaultSpan final : public Span {
public:
  explicit DefaultSpan(SpanContext span_context) noexcept : span_context_(span_context) {}

  void AddEvent(nostd::string_view) noexcept override {}
  void AddEvent(nostd::string_view, const common::KeyValueIterable&) noexcept override {}
  void SetStatus(StatusCode, nostd::string_view) noexcept override {}
  void End() noexcept override {}
  SpanContext GetContext() const noexcept override { return span_context_; }
  bool IsRecording() const noexcept override { return false; }

private:
  const SpanContext span_context_;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
