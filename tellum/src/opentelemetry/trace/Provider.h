#pragma once

#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/trace/Tracer.h"
#include "opentelemetry/trace/TracerProvider.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// The process-wide tracer provider slot, a no-op provider until one is set. Thread-safe: readers and
// writers take the same lock. Replacing a provider drops the slot's reference to the old one, which shuts
// down when its last holder (a tracer handed out earlier) lets go of it.
class OPENTELEMETRY_API Provider {
public:
  static nostd::shared_ptr<TracerProvider> GetTracerProvider() noexcept;
  static void SetTracerProvider(const nostd::shared_ptr<TracerProvider>& provider) noexcept;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
