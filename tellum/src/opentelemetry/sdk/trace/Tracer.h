#pragma once

#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/sdk/instrumentationscope/InstrumentationScope.h"
#include "opentelemetry/sdk/trace/TracerContext.h"
#include "opentelemetry/trace/Tracer.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// A recording tracer of one instrumentation scope. Thread-safe.
class OPENTELEMETRY_API Tracer final : public opentelemetry::trace::Tracer {
public:
  Tracer(std::shared_ptr<TracerContext> context,
         std::shared_ptr<const instrumentationscope::InstrumentationScope> scope) noexcept;

  // The parent is options.parent when valid, else the active span of the calling thread's current context;
  // without a valid parent the span starts a new trace. Every span gets a new span id.
  nostd::shared_ptr<opentelemetry::trace::Span> StartSpan(
      nostd::string_view name, const opentelemetry::common::KeyValueIterable& attributes,
      const opentelemetry::trace::SpanContextKeyValueIterable& links,
      const opentelemetry::trace::StartSpanOptions& options) noexcept override;

  // Both flush the provider's processor; neither shuts anything down, as the pipeline is shared.
  void ForceFlushWithMicroseconds(uint64_t timeout) noexcept override;
  void CloseWithMicroseconds(uint64_t timeout) noexcept override;

  const instrumentationscope::InstrumentationScope& GetInstrumentationScope() const noexcept { return *scope_; }

private:
  const std::shared_ptr<TracerContext> context_;
  const std::shared_ptr<const instrumentationscope::InstrumentationScope> scope_;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
