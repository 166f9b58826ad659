#pragma once

#include <memory>
#include <string_view>

#include "tellum/IScope.h"
#include "tellum/ISpan.h"

namespace tellum {

// A step's span together with the scope that makes it the active span of the thread that made it, so that
// nested steps and the remote calls made inside the step become its children. Made with status ok;
// a failing step sets the error status through SetStatus.
//
// Ownership: holds a reference to the span and owns the scope. Destruction releases the scope first (the
// span active before comes back), then the span reference; it does not End the span.
// Thread: made and destroyed on one thread, nested ones in reverse order of making.
class ScopedSpan final : public ISpan {
public:
  ScopedSpan(std::shared_ptr<ISpan> span, std::unique_ptr<IScope>&& scope)
      : span_(std::move(span)), scope_(std::move(scope)) {
    span_->SetStatus(1, std::string_view());
  }
  ~ScopedSpan() override { scope_.reset(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  void AddEvent(std::string_view name, const common::KeyValueIterable& attributes) noexcept override {
    span_->AddEvent(name, attributes);
  }
  void AddEvent(std::string_view name) noexcept override { span_->AddEvent(name); }
  void SetStatus(int32_t code, std::string_view description) noexcept override {
    span_->SetStatus(code, description);
  }
  void End() noexcept override { span_->End(); }
  SpanContext GetContext() const noexcept override { return span_->GetContext(); }

private:
  std::shared_ptr<ISpan> span_;
  std::shared_ptr<IScope> scope_;
};

}  // namespace tellum
