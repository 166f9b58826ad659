#pragma once

// Internal to the OTLP exporters: attribute lists in their OTLP form. Includes the generated messages, so
// only the exporters' own sources include it.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "opentelemetry/exporters/otlp/Utf8.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/sdk/common/AttributeMap.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

// OTLP times are nanoseconds since the Unix epoch.
inline uint64_t unixNanos(std::chrono::system_clock::time_point time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

void PopulateAnyValue(const sdk::common::OwnedAttributeValue& value,
                      ::opentelemetry::proto::common::v1::AnyValue* out);

template <typename Repeated>
void PopulateAttributes(const sdk::common::AttributeMap& attributes, Repeated* out) {
  for (const auto& entry : attributes) {
    auto* kv = out->Add();
    kv->set_key(ValidUtf8(entry.first));
    PopulateAnyValue(entry.second, kv->mutable_value());
  }
}

// Text attributes in key order, so that a resource reads the same in every export.
template <typename Repeated>
void PopulateTextAttributes(const std::unordered_map<std::string, std::string>& attributes, Repeated* out) {
  const std::map<std::string, std::string> sorted(attributes.begin(), attributes.end());
  for (const auto& entry : sorted) {
    auto* kv = out->Add();
    kv->set_key(ValidUtf8(entry.first));
    kv->mutable_value()->set_string_value(ValidUtf8(entry.second));
  }
}

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
