#include "opentelemetry/trace/Context.h"

#include "opentelemetry/trace/DefaultSpan.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

nostd::shared_ptr<Span> GetSpan(const context::Context& context) noexcept {
  context::ContextValue value = context.GetValue(kSpanKey);
  if (auto* span = std::get_if<nostd::shared_ptr<Span>>(&value); span != nullptr && *span) {
    return std::move(*span);
  }
  // One immutable span serves every context without one; never destroyed, so late callers at exit still
  // find it.
  static const nostd::shared_ptr<Span>* const invalid =
      new nostd::shared_ptr<Span>(std::make_shared<DefaultSpan>(SpanContext::GetInvalid()));
  return *invalid;
}

context::Context SetSpan(const context::Context& context, nostd::shared_ptr<Span> span) noexcept {
  return context.SetValue(kSpanKey, std::move(span));
}

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
