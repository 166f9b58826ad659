#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "tellum/NoStd.h"

namespace tellum {
namespace common {

// The value of one attribute of a span, event or link. The order of the alternatives is part of the
// interface: the index of each one is the index of the same kind in the tracing layer underneath.
// Every pointer, view and span refers to the caller's memory, which must outlive the call receiving it.
using AttributeValue = std::variant<bool,                                // 0
                                    int32_t,                             // 1
                                    int64_t,                             // 2
                                    uint32_t,                            // 3
                                    double,                              // 4
                                    const char*,                         // 5 zero-terminated
                                    std::string_view,                    // 6
                                    nostd::span<const bool>,             // 7
                                    nostd::span<const int32_t>,          // 8
                                    nostd::span<const int64_t>,          // 9
                                    nostd::span<const uint32_t>,         // 10
                                    nostd::span<const double>,           // 11
                                    nostd::span<const std::string_view>, // 12
                                    uint64_t,                            // 13
                                    nostd::span<const uint64_t>,         // 14
                                    nostd::span<const uint8_t>>;         // 15

}  // namespace common
}  // namespace tellum
