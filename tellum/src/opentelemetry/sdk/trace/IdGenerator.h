#pragma once

#include "opentelemetry/Export.h"
#include "opentelemetry/trace/SpanContext.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// Makes the ids of new spans and traces; called from any thread.
class OPENTELEMETRY_API IdGenerator {
public:
  virtual ~IdGenerator() = default;
  virtual opentelemetry::trace::SpanId GenerateSpanId() noexcept = 0;
  virtual opentelemetry::trace::TraceId GenerateTraceId() noexcept = 0;
};

// Random, never all-zero ids from a per-thread generator seeded by the kernel's random source.
class OPENTELEMETRY_API RandomIdGenerator final : public IdGenerator {
public:
  opentelemetry::trace::SpanId GenerateSpanId() noexcept override;
  opentelemetry::trace::TraceId GenerateTraceId() noexcept override;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
