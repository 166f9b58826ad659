#pragma once

#include "opentelemetry/Export.h"
#include "opentelemetry/nostd/NoStd.h"
#include "opentelemetry/trace/Tracer.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// Hands out the tracer of an instrumentation scope; usable from any thread.
class OPENTELEMETRY_API TracerProvider {
public:
  virtual ~TracerProvider() = default;
  // Never returns an empty pointer.
  virtual nostd::shared_ptr<Tracer> GetTracer(nostd::string_view name, nostd::string_view version = "",
                                              nostd::string_view schema_url = "") noexcept = 0;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
