/*
 * Turns a context it takes over into one shared by every tracer it makes, so those tracers keep
 * the pipeline object alive after the provider is gone, though already shut down.
 */
#include "opentelemetry/sdk/trace/TracerProvider.h"

#include "opentelemetry/sdk/trace/Tracer.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

TracerProvider::TracerProvider(std::unique_ptr<TracerContext> context) : context_(std::move(context)) {}

// Uses the default timeout, the longest there is, and runs even after an explicit Shutdown, so the
// processor must accept a second call.
TracerProvider::~TracerProvider() {
  Shutdown();
}

nostd::shared_ptr<opentelemetry::trace::Tracer> TracerProvider::GetTracer(nostd::string_view name,
                                                                          nostd::string_view version,
                                                                          nostd::string_view schema_url) noexcept {
  return std::make_shared<Tracer>(
      context_, std::make_shared<const instrumentationscope::InstrumentationScope>(name, version, schema_url));
}

bool TracerProvider::ForceFlush(std::chrono::microseconds timeout) noexcept {
  return context_->ForceFlush(timeout);
}

bool TracerProvider::Shutdown(std::chrono::microseconds timeout) noexcept {
  return context_->Shutdown(timeout);
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
