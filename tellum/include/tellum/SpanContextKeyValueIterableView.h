#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "tellum/NoStd.h"
#include "tellum/SpanContextKeyValueIterable.h"
#include "tellum/common/KeyValueIterableView.h"

namespace tellum {

using SpanLink = std::pair<SpanContext, std::initializer_list<common::KeyValue>>;

// A SpanContextKeyValueIterable over a contiguous sequence of (context, attribute list) pairs that the caller
// owns and keeps alive while the view is used.
template <class T = nostd::span<const SpanLink>>
class SpanContextKeyValueIterableView final : public SpanContextKeyValueIterable {
public:
  explicit SpanContextKeyValueIterableView(const T& links) noexcept : links_(links) {}

  bool ForEachKeyValue(
      nostd::function_ref<bool(SpanContext, const common::KeyValueIterable&)> callback) const noexcept override {
    for (const auto& link : links_) {
      common::KeyValueIterableView<std::initializer_list<common::KeyValue>> attributes(link.second);
      if (!callback(link.first, attributes)) {
        return false;
      }
    }
    return true;
  }

  size_t size() const noexcept override { return links_.size(); }

private:
  // A span is itself a reference to the caller's sequence and is kept by value, so a view may be made over
  // a temporary span; any other container is referred to.
  std::conditional_t<nostd::is_span<T>::value, T, const T&> links_;
};

}  // namespace tellum
