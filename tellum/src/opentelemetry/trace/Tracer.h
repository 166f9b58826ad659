#pragma once

#include <cstdint>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/common/KeyValueIterable.h"
#include "opentelemetry/nostd/NoStd.h"
#include "opentelemetry/trace/Span.h"
#include "opentelemetry/trace/SpanContextKeyValueIterable.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

struct StartSpanOptions {
  // An invalid parent means: the active span of the calling thread's current context, if any.
  SpanContext parent = SpanContext::GetInvalid();
  SpanKind kind = SpanKind::kInternal;
};

// Hands out spans of one instrumentation scope; usable from any thread.
class OPENTELEMETRY_API Tracer {
public:
  virtual ~Tracer() = default;
  // Never returns an empty pointer.
  virtual nostd::shared_ptr<Span> StartSpan(nostd::string_view name, const common::KeyValueIterable& attributes,
                                            const SpanContextKeyValueIterable& links,
                                            const StartSpanOptions& options) noexcept = 0;
  virtual void ForceFlushWithMicroseconds(uint64_t timeout) noexcept = 0;
  virtual void CloseWithMicroseconds(uint64_t timeout) noexcept = 0;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
