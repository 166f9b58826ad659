#pragma once

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tellum/NoStd.h"
#include "tellum/common/KeyValueIterable.h"

namespace tellum {
namespace common {

using KeyValue = std::pair<std::string_view, AttributeValue>;

// A KeyValueIterable over a contiguous sequence of (key, value) pairs that the caller owns and keeps alive
// while the view is used.
template <class T = nostd::span<const KeyValue>>
class KeyValueIterableView final : public KeyValueIterable {
public:
  explicit KeyValueIterableView(const T& container) noexcept : container_(container) {}

  bool ForEachKeyValue(
      nostd::function_ref<bool(std::string_view, AttributeValue)> callback) const noexcept override {
    for (const auto& kv : container_) {
      if (!callback(kv.first, kv.second)) {
        return false;
      }
    }
    return true;
  }

  size_t size() const noexcept override { return container_.size(); }

private:
  // A span is itself a reference to the caller's sequence and is kept by value, so a view may be made over
  // a temporary span; any other container is referred to.
  std::conditional_t<nostd::is_span<T>::value, T, const T&> container_;
};

}  // namespace common
}  // namespace tellum
