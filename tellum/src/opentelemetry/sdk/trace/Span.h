#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "opentelemetry/sdk/trace/SpanData.h"
#include "opentelemetry/sdk/trace/TracerContext.h"
#include "opentelemetry/trace/Span.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// A recording span. Calls on one span are serialised by its own lock. End hands the recorded data to the
// processor once; destroying a span that was not ended ends it.
class Span final : public opentelemetry::trace::Span {
public:
  Span(std::shared_ptr<TracerContext> context,
       std::shared_ptr<const instrumentationscope::InstrumentationScope> scope, nostd::string_view name,
       const opentelemetry::trace::SpanContext& span_context,
       const opentelemetry::trace::SpanContext& parent_context, opentelemetry::trace::SpanKind kind,
       const opentelemetry::common::KeyValueIterable& attributes,
       const opentelemetry::trace::SpanContextKeyValueIterable& links);
  ~Span() override;

  void AddEvent(nostd::string_view name) noexcept override;
  void AddEvent(nostd::string_view name, const opentelemetry::common::KeyValueIterable& attributes) noexcept override;
  void SetStatus(opentelemetry::trace::StatusCode code, nostd::string_view description) noexcept override;
  void End() noexcept override;
  opentelemetry::trace::SpanContext GetContext() const noexcept override { return span_context_; }
  bool IsRecording() const noexcept override;

private:
  const std::shared_ptr<TracerContext> context_;
  const opentelemetry::trace::SpanContext span_context_;
  const std::chrono::steady_clock::time_point start_steady_time_;
  mutable std::mutex lock_;
  std::unique_ptr<SpanData> recordable_;  // null once ended
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
