#pragma once

#include <cstddef>

#include "opentelemetry/common/AttributeValue.h"
#include "opentelemetry/nostd/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace common {

// A list of attributes the tracing layer reads one at a time, while the call that received it runs.
class KeyValueIterable {
public:
  virtual ~KeyValueIterable() = default;
  virtual bool ForEachKeyValue(
      nostd::function_ref<bool(nostd::string_view, AttributeValue)> callback) const noexcept = 0;
  virtual size_t size() const noexcept = 0;
};

// The empty list.
class NoopKeyValueIterable final : public KeyValueIterable {
public:
  bool ForEachKeyValue(nostd::function_ref<bool(nostd::string_view, AttributeValue)>) const noexcept override {
    return true;
  }
  size_t size() const noexcept override { return 0; }
};

}  // namespace common
}  // namespace opentelemetry
}  // namespace tellum
