#pragma once

#include <chrono>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/sdk/trace/SpanData.h"
#include "opentelemetry/trace/SpanContext.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// Receives every recorded span as it starts and ends; called from any thread, so implementations
// synchronise themselves.
class OPENTELEMETRY_API SpanProcessor {
public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(SpanData& span, const opentelemetry::trace::SpanContext& parent_context) noexcept = 0;
  virtual void OnEnd(std::unique_ptr<SpanData>&& span) noexcept = 0;
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;
  // Once shut down, the processor drops the spans it is given.
  virtual bool Shutdown(std::chrono::microseconds timeout) noexcept = 0;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
