#include "KeyValueIterableAdapter.h"

#include <type_traits>

#include "SpanContextConversion.h"

namespace tellum {
namespace util {

// The public value and the layer's value are one type (both views are std::string_view), so every
// alternative, the array of string views included, passes through as it is: no temporary array is needed.
static_assert(std::is_same<common::AttributeValue, opentelemetry::common::AttributeValue>::value,
              "attribute values pass through unconverted");

bool KeyValueIterableAdapter::ForEachKeyValue(
    opentelemetry::nostd::function_ref<bool(opentelemetry::nostd::string_view, opentelemetry::common::AttributeValue)>
        callback) const noexcept {
  return attributes_.ForEachKeyValue(
      [&callback](std::string_view key, common::AttributeValue value) { return callback(key, value); });
}

bool SpanContextKeyValueIterableAdapter::ForEachKeyValue(
    opentelemetry::nostd::function_ref<bool(opentelemetry::trace::SpanContext,
                                            const opentelemetry::common::KeyValueIterable&)>
        callback) const noexcept {
  return links_.ForEachKeyValue([&callback](SpanContext context, const common::KeyValueIterable& attributes) {
    return callback(toOpenTelemetry(context), KeyValueIterableAdapter(attributes));
  });
}

}  // namespace util
}  // namespace tellum
