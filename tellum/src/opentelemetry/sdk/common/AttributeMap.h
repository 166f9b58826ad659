#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "opentelemetry/Export.h"
#include "opentelemetry/common/KeyValueIterable.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace common {

// An attribute value that owns its data, kept by recorded spans after the caller's lists are gone. Both
// text alternatives of the call-time value become std::string.
using OwnedAttributeValue =
    std::variant<bool, int32_t, uint32_t, int64_t, double, std::string, std::vector<bool>, std::vector<int32_t>,
                 std::vector<uint32_t>, std::vector<int64_t>, std::vector<double>, std::vector<std::string>,
                 uint64_t, std::vector<uint64_t>, std::vector<uint8_t>>;

OPENTELEMETRY_API OwnedAttributeValue ToOwned(const opentelemetry::common::AttributeValue& value);

// Attributes in the order first set; setting a key again replaces its value in place. Lists are short, so
// a vector beats a hash map here.
class OPENTELEMETRY_API AttributeMap {
public:
  using value_type = std::pair<std::string, OwnedAttributeValue>;

  AttributeMap() = default;
  explicit AttributeMap(const opentelemetry::common::KeyValueIterable& attributes);

  void SetAttribute(nostd::string_view key, const opentelemetry::common::AttributeValue& value);
  // Null when `key` is not set.
  const OwnedAttributeValue* Find(nostd::string_view key) const noexcept;

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<value_type>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<value_type>::const_iterator end() const noexcept { return entries_.end(); }

private:
  std::vector<value_type> entries_;
};

}  // namespace common
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
