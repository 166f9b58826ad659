/*
 * Starts the span, makes it active, and hands span and scope to one object, so both are released
 * together.
 */
#include "program/ScopedSpans.h"

#include "tellum/ScopedSpan.h"

std::unique_ptr<tellum::ISpan> startScopedSpan(tellum::ITracer& tracer, std::string_view name) {
  std::shared_ptr<tellum::ISpan> span = tracer.StartSpan(name, {}, tellum::StartSpanOptions{});
  std::unique_ptr<tellum::IScope> scope = tellum::ITracer::WithActiveSpan(span);
  return std::make_unique<tellum::ScopedSpan>(span, std::move(scope));
}
