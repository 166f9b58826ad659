#pragma once

#include <memory>
#include <variant>

#include "opentelemetry/Export.h"
#include "opentelemetry/nostd/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace trace {
class Span;
}
namespace context {

// The only kind of value this system keeps in a context is a span.
using ContextValue = std::variant<std::monostate, nostd::shared_ptr<trace::Span>>;

// An immutable map from keys to values. SetValue returns a new context that shares the old one's entries,
// so copying and deriving are cheap and contexts may be shared between threads.
class OPENTELEMETRY_API Context {
public:
  Context() noexcept = default;

  Context SetValue(nostd::string_view key, const ContextValue& value) const;
  // The value of the latest entry for `key`; std::monostate when there is none.
  ContextValue GetValue(nostd::string_view key) const noexcept;
  bool HasKey(nostd::string_view key) const noexcept;

  // Two contexts are equal when they are the same derivation (not merely equal entries).
  friend bool operator==(const Context& a, const Context& b) noexcept { return a.head_ == b.head_; }
  friend bool operator!=(const Context& a, const Context& b) noexcept { return !(a == b); }

private:
  struct DataList;
  explicit Context(std::shared_ptr<const DataList> head) noexcept : head_(std::move(head)) {}

  std::shared_ptr<const DataList> head_;
};

}  // namespace context
}  // namespace opentelemetry
}  // namespace tellum
