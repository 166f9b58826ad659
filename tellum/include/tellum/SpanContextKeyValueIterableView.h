#pragma once

#include <initializer_list>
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
  const T& links_;
};

}  // namespace tellum
