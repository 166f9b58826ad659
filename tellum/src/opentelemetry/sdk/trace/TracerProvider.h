#pragma once

#include <chrono>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/sdk/trace/TracerContext.h"
#include "opentelemetry/trace/Tracer.h"
#include "opentelemetry/trace/TracerProvider.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// Hands out recording tracers over one pipeline. Thread-safe. Destroying the provider shuts the pipeline
// down: what the processor holds is exported, and spans of tracers still held are dropped from then on.
class OPENTELEMETRY_API TracerProvider final : public opentelemetry::trace::TracerProvider {
public:
  explicit TracerProvider(std::unique_ptr<TracerContext> context);
  ~TracerProvider() override;

  nostd::shared_ptr<opentelemetry::trace::Tracer> GetTracer(nostd::string_view name, nostd::string_view version = "",
                                                            nostd::string_view schema_url = "") noexcept override;

  bool ForceFlush(std::chrono::microseconds timeout = std::chrono::microseconds::max()) noexcept;
  bool Shutdown(std::chrono::microseconds timeout = std::chrono::microseconds::max()) noexcept;

private:
  const std::shared_ptr<TracerContext> context_;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
