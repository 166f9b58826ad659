#pragma once

#include <memory>

#include "opentelemetry/trace/Tracer.h"
#include "opentelemetry/trace/TracerProvider.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// Records nothing: every StartSpan returns the same shared non-recording span with the invalid context.
class OPENTELEMETRY_API NoopTracer final : public Tracer {
public:
  NoopTracer();
  nostd::shared_ptr<Span> StartSpan(nostd::string_view, const common::KeyValueIterable&,
                                    const SpanContextKeyValueIterable&, const StartSpanOptions&) noexcept override {
    return span_;
  }
  void ForceFlushWithMicroseconds(uint64_t) noexcept override {}
  void CloseWithMicroseconds(uint64_t) noexcept override {}

private:
  const std::shared_ptr<Span> span_;
};

// Hands out one shared no-op tracer for every scope.
class OPENTELEMETRY_API NoopTracerProvider final : public TracerProvider {
public:
  NoopTracerProvider();
  nostd::shared_ptr<Tracer> GetTracer(nostd::string_view, nostd::string_view,
                                      nostd::string_view) noexcept override {
    return tracer_;
  }

private:
  const std::shared_ptr<Tracer> tracer_;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
