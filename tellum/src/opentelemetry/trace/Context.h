#pragma once

#include "opentelemetry/Export.h"
#include "opentelemetry/context/Context.h"
#include "opentelemetry/trace/Span.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// The span that `context` holds as its active span, or a non-recording span with the invalid context when
// it holds none.
OPENTELEMETRY_API nostd::shared_ptr<Span> GetSpan(const context::Context& context) noexcept;

// A context derived from `context` whose active span is `span`; `context` itself is unchanged.
OPENTELEMETRY_API context::Context SetSpan(const context::Context& context, nostd::shared_ptr<Span> span) noexcept;

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
