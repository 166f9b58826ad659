#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/Export.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace common {

// The whole decimal number in variable `name` when it lies in [low, high]; `fallback` when the variable
// is unset, empty, not such a number or out of range.
OPENTELEMETRY_API int64_t EnvironmentNumber(const char* name, int64_t low, int64_t high, int64_t fallback);

// The "key=value,key2=value2" list in variable `name`, percent-decoded and trimmed of blanks. Entries
// without '=' or with an empty key are skipped.
OPENTELEMETRY_API std::vector<std::pair<std::string, std::string>> EnvironmentList(const char* name);

// The same list as HTTP headers: entries whose key is not a header name, or whose value holds a control
// character (which would end the header and start another), are skipped as well.
OPENTELEMETRY_API std::vector<std::pair<std::string, std::string>> EnvironmentHeaders(const char* name);

}  // namespace common
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
