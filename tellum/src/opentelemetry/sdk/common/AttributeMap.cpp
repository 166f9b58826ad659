/*
 * Copies attribute values out of the caller's memory into owned strings and vectors, and keeps
 * them in a small ordered list. The map's constructor feeds each pair through SetAttribute, which
 * searches for the key and converts the value with ToOwned. ToOwned visits the call-time variant
 * and lets overload resolution pick the conversion.
 */
#include "opentelemetry/sdk/common/AttributeMap.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace common {

namespace {

template <class T>
std::vector<T> toVector(nostd::span<const T> values) {
  return std::vector<T>(values.begin(), values.end());
}

// A separate overload because the elements must become std::string; copied views would still point
// into the caller's text.
std::vector<std::string> toVector(nostd::span<const nostd::string_view> values) {
  std::vector<std::string> strings;
  strings.reserve(values.size());
  for (nostd::string_view value : values) {
    strings.emplace_back(value);
  }
  return strings;
}

struct Owner {
  OwnedAttributeValue operator()(bool v) const { return v; }
  OwnedAttributeValue operator()(int32_t v) const { return v; }
  OwnedAttributeValue operator()(int64_t v) const { return v; }
  OwnedAttributeValue operator()(uint32_t v) const { return v; }
  OwnedAttributeValue operator()(double v) const { return v; }
  OwnedAttributeValue operator()(uint64_t v) const { return v; }
  // Without this overload a `const char*` would convert to bool and be stored as true. Null is
  // replaced first, since building a std::string from it is undefined.
  OwnedAttributeValue operator()(const char* v) const { return std::string(v != nullptr ? v : ""); }
  OwnedAttributeValue operator()(nostd::string_view v) const { return std::string(v); }
  template <class T>
  OwnedAttributeValue operator()(nostd::span<T> v) const {
    return toVector(nostd::span<T>(v));
  }
};

}  // namespace

OwnedAttributeValue ToOwned(const opentelemetry::common::AttributeValue& value) {
  return std::visit(Owner{}, value);
}

AttributeMap::AttributeMap(const opentelemetry::common::KeyValueIterable& attributes) {
  entries_.reserve(attributes.size());
  attributes.ForEachKeyValue([this](nostd::string_view key, opentelemetry::common::AttributeValue value) {
    SetAttribute(key, value);
    return true;
  });
}

void AttributeMap::SetAttribute(nostd::string_view key, const opentelemetry::common::AttributeValue& value) {
  for (value_type& entry : entries_) {
    if (entry.first == key) {
      entry.second = ToOwned(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), ToOwned(value));
}

const OwnedAttributeValue* AttributeMap::Find(nostd::string_view key) const noexcept {
  for (const value_type& entry : entries_) {
    if (entry.first == key) {
      // Points into the vector: a later SetAttribute that adds a key may reallocate and leave it
      // dangling.
      return &entry.second;
    }
  }
  return nullptr;
}

}  // namespace common
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
