/*
 * Forwards calls to the wrapped OpenTelemetry span, adapting attributes, status codes and contexts
 * between the two interfaces.
 */
#include "Span.h"

#include "KeyValueIterableAdapter.h"
#include "SpanContextConversion.h"
#include "opentelemetry/context/RuntimeContext.h"
#include "opentelemetry/trace/Context.h"

namespace tellum {

void Span::AddEvent(std::string_view name, const common::KeyValueIterable& attributes) noexcept {
  span_->AddEvent(name, util::KeyValueIterableAdapter(attributes));
}

void Span::AddEvent(std::string_view name) noexcept {
  span_->AddEvent(name);
}

void Span::SetStatus(int32_t code, std::string_view description) noexcept {
  // The layer copies the description before returning, so the caller may release it right away.
  span_->SetStatus(static_cast<opentelemetry::trace::StatusCode>(code), description);
}

void Span::End() noexcept {
  span_->End();
}

SpanContext Span::GetContext() const noexcept {
  return fromOpenTelemetry(span_->GetContext());
}

// Each call builds a new wrapper, so the same span comes back under different pointers; compare
// contexts instead. With no active span, GetSpan supplies one whose context is invalid.
std::shared_ptr<ISpan> ISpan::getActiveSpan() {
  return std::make_shared<Span>(
      opentelemetry::trace::GetSpan(opentelemetry::context::RuntimeContext::GetCurrent()));
}

}  // namespace tellum
