#pragma once

#include <cstdint>
#include <variant>

#include "opentelemetry/nostd/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace common {

// The value of one attribute as the tracing layer receives it: non-owning, valid for one call.
using AttributeValue = std::variant<bool, int32_t, int64_t, uint32_t, double, const char*, nostd::string_view,
                                    nostd::span<const bool>, nostd::span<const int32_t>,
                                    nostd::span<const int64_t>, nostd::span<const uint32_t>,
                                    nostd::span<const double>, nostd::span<const nostd::string_view>, uint64_t,
                                    nostd::span<const uint64_t>, nostd::span<const uint8_t>>;

}  // namespace common
}  // namespace opentelemetry
}  // namespace tellum
