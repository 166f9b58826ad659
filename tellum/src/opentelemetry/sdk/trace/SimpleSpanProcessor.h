#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "opentelemetry/sdk/trace/SpanExporter.h"
#include "opentelemetry/sdk/trace/SpanProcessor.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// Exports each span as it ends, on the ending thread, one export at a time.
class OPENTELEMETRY_API SimpleSpanProcessor final : public SpanProcessor {
public:
  explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter) noexcept;
  ~SimpleSpanProcessor() override;

  void OnStart(SpanData&, const opentelemetry::trace::SpanContext&) noexcept override {}
  void OnEnd(std::unique_ptr<SpanData>&& span) noexcept override;
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

private:
  std::mutex lock_;
  const std::unique_ptr<SpanExporter> exporter_;
  bool is_shutdown_ = false;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
