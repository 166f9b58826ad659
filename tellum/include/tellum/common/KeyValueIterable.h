#pragma once

#include <cstddef>
#include <string_view>

#include "tellum/NoStd.h"
#include "tellum/common/AttributeValue.h"

namespace tellum {
namespace common {

// A list of attributes presented one at a time, without copying.
class KeyValueIterable {
public:
  virtual ~KeyValueIterable() = default;

  // Calls `callback` once per attribute in list order and stops at the first call that returns false;
  // returns false then, true when every call returned true.
  virtual bool ForEachKeyValue(
      nostd::function_ref<bool(std::string_view, AttributeValue)> callback) const noexcept = 0;

  virtual size_t size() const noexcept = 0;
};

}  // namespace common
}  // namespace tellum
