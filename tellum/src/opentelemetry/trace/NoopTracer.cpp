/*
 * Creates the one span and the one tracer at construction, so later calls hand out the same
 * objects.
 */
#include "opentelemetry/trace/NoopTracer.h"

#include "opentelemetry/trace/DefaultSpan.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

NoopTracer::NoopTracer() : span_(std::make_shared<DefaultSpan>(SpanContext::GetInvalid())) {}

NoopTracerProvider::NoopTracerProvider() : tracer_(std::make_shared<NoopTracer>()) {}

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
