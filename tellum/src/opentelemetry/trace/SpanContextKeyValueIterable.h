#pragma once

#include <cstddef>

#include "opentelemetry/common/KeyValueIterable.h"
#include "opentelemetry/nostd/NoStd.h"
#include "opentelemetry/trace/SpanContext.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// A list of links (a context and its attributes) that the tracing layer reads one at a time, while the call
// that received it runs.
class SpanContextKeyValueIterable {
public:
  virtual ~SpanContextKeyValueIterable() = default;
  virtual bool ForEachKeyValue(
      nostd::function_ref<bool(SpanContext, const common::KeyValueIterable&)> callback) const noexcept = 0;
  virtual size_t size() const noexcept = 0;
};

class NullSpanContext final : public SpanContextKeyValueIterable {
public:
  bool ForEachKeyValue(
      nostd::function_ref<bool(SpanContext, const common::KeyValueIterable&)>) const noexcept override {
    return true;
  }
  size_t size() const noexcept override { return 0; }
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
