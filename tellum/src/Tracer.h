#pragma once

#include <memory>

#include "opentelemetry/trace/Tracer.h"
#include "tellum/ITracer.h"

namespace tellum {

// An ITracer over a tracer of the tracing layer, bound to it for life: a no-op tracer stays one.
class TELLUM_API Tracer final : public ITracer {
public:
  explicit Tracer(std::shared_ptr<opentelemetry::trace::Tracer> tracer) noexcept : tracer_(std::move(tracer)) {}

  using ITracer::StartSpan;
  std::shared_ptr<ISpan> StartSpan(std::string_view name, const common::KeyValueIterable& attributes,
                                   const SpanContextKeyValueIterable& links,
                                   const StartSpanOptions& options) noexcept override;
  void ForceFlush(uint64_t timeoutMicroseconds) noexcept override;
  void Close(uint64_t timeoutMicroseconds) noexcept override;

private:
  const std::shared_ptr<opentelemetry::trace::Tracer> tracer_;
};

}  // namespace tellum
