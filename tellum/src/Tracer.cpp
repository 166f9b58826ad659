#include "Tracer.h"

#include "KeyValueIterableAdapter.h"
#include "Scope.h"
#include "Span.h"
#include "SpanContextConversion.h"

namespace tellum {

std::shared_ptr<ISpan> Tracer::StartSpan(std::string_view name, const common::KeyValueIterable& attributes,
                                         const SpanContextKeyValueIterable& links,
                                         const StartSpanOptions& options) noexcept {
  opentelemetry::trace::StartSpanOptions startOptions;
  startOptions.parent = toOpenTelemetry(options.parent);
  startOptions.kind = static_cast<opentelemetry::trace::SpanKind>(options.kind);
  return std::make_shared<Span>(tracer_->StartSpan(name, util::KeyValueIterableAdapter(attributes),
                                                   util::SpanContextKeyValueIterableAdapter(links), startOptions));
}

void Tracer::ForceFlush(uint64_t timeoutMicroseconds) noexcept {
  tracer_->ForceFlushWithMicroseconds(timeoutMicroseconds);
}

void Tracer::Close(uint64_t timeoutMicroseconds) noexcept {
  tracer_->CloseWithMicroseconds(timeoutMicroseconds);
}

std::unique_ptr<IScope> ITracer::WithActiveSpan(std::shared_ptr<ISpan>& span) {
  // Only spans of this library carry a span of the tracing layer; anything else (an empty pointer, a
  // caller's own ISpan) would have nothing to activate, so its scope activates nothing.
  const auto* own = dynamic_cast<const Span*>(span.get());
  if (own == nullptr) {
    return std::unique_ptr<IScope>(new Scope());
  }
  return std::unique_ptr<IScope>(new Scope(own->GetOpenTelemetrySpan()));
}

}  // namespace tellum
