#pragma once

#include <cstddef>

#include "tellum/NoStd.h"
#include "tellum/SpanContext.h"
#include "tellum/common/KeyValueIterable.h"

namespace tellum {

// A list of span links, each a context with its own attributes, presented one at a time without copying.
class SpanContextKeyValueIterable {
public:
  virtual ~SpanContextKeyValueIterable() = default;

  // Calls `callback` once per link in list order and stops at the first call that returns false; returns
  // false then, true when every call returned true.
  virtual bool ForEachKeyValue(
      nostd::function_ref<bool(SpanContext, const common::KeyValueIterable&)> callback) const noexcept = 0;

  virtual size_t size() const noexcept = 0;
};

}  // namespace tellum
