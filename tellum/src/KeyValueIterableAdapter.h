#pragma once

#include "opentelemetry/Export.h"
#include "opentelemetry/common/KeyValueIterable.h"
#include "opentelemetry/trace/SpanContextKeyValueIterable.h"
#include "tellum/SpanContextKeyValueIterable.h"
#include "tellum/common/KeyValueIterable.h"

namespace tellum {
namespace util {

// Presents a caller's attribute list to the tracing layer in place, one value at a time while the layer
// iterates. Lives on the stack of one call and refers to the caller's list, which must outlive it.
class OPENTELEMETRY_API KeyValueIterableAdapter final : public opentelemetry::common::KeyValueIterable {
public:
  explicit KeyValueIterableAdapter(const common::KeyValueIterable& attributes) noexcept : attributes_(attributes) {}

  bool ForEachKeyValue(opentelemetry::nostd::function_ref<bool(opentelemetry::nostd::string_view,
                                                               opentelemetry::common::AttributeValue)>
                           callback) const noexcept override;
  size_t size() const noexcept override { return attributes_.size(); }

private:
  const common::KeyValueIterable& attributes_;
};

// The same for a caller's list of links: each link's context is converted and its attributes are wrapped
// in a KeyValueIterableAdapter for the duration of the layer's callback.
class OPENTELEMETRY_API SpanContextKeyValueIterableAdapter final
    : public opentelemetry::trace::SpanContextKeyValueIterable {
public:
  explicit SpanContextKeyValueIterableAdapter(const tellum::SpanContextKeyValueIterable& links) noexcept
      : links_(links) {}

  bool ForEachKeyValue(opentelemetry::nostd::function_ref<bool(opentelemetry::trace::SpanContext,
                                                               const opentelemetry::common::KeyValueIterable&)>
                           callback) const noexcept override;
  size_t size() const noexcept override { return links_.size(); }

private:
  const tellum::SpanContextKeyValueIterable& links_;
};

}  // namespace util
}  // namespace tellum
