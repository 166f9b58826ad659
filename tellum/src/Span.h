#pragma once

#include <memory>

#include "opentelemetry/trace/Span.h"
#include "tellum/ISpan.h"

namespace tellum {

// An ISpan over a span of the tracing layer, which it shares with every other wrapper and context holding
// that span.
class TELLUM_API Span final : public ISpan {
public:
  explicit Span(std::shared_ptr<opentelemetry::trace::Span> span) noexcept : span_(std::move(span)) {}

  void AddEvent(std::string_view name, const common::KeyValueIterable& attributes) noexcept override;
  void AddEvent(std::string_view name) noexcept override;
  void SetStatus(int32_t code, std::string_view description) noexcept override;
  void End() noexcept override;
  SpanContext GetContext() const noexcept override;

  const std::shared_ptr<opentelemetry::trace::Span>& GetOpenTelemetrySpan() const noexcept { return span_; }

private:
  const std::shared_ptr<opentelemetry::trace::Span> span_;
};

}  // namespace tellum
