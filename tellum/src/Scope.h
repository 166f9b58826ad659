#pragma once

#include <memory>

#include "opentelemetry/context/RuntimeContext.h"
#include "opentelemetry/trace/Span.h"
#include "tellum/IScope.h"

namespace tellum {

// Makes a span the active span of the creating thread: attaches a context derived from the current one
// that holds the span, and detaches it on destruction.
class Scope final : public IScope {
public:
  // Activates nothing; for spans that cannot be activated.
  Scope() noexcept = default;
  explicit Scope(const std::shared_ptr<opentelemetry::trace::Span>& span) noexcept;

private:
  std::unique_ptr<opentelemetry::context::Token> token_;
};

}  // namespace tellum
