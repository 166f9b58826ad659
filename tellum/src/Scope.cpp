/*
 * Derives the new context from the current one, so its other values stay visible while the span is
 * active.
 */
#include "Scope.h"

#include "opentelemetry/trace/Context.h"

namespace tellum {

Scope::Scope(const std::shared_ptr<opentelemetry::trace::Span>& span) noexcept
    : token_(opentelemetry::context::RuntimeContext::Attach(
          opentelemetry::trace::SetSpan(opentelemetry::context::RuntimeContext::GetCurrent(), span))) {}

}  // namespace tellum
