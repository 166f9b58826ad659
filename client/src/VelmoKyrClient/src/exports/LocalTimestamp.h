#pragma once

// A moment as the machine's local time, for the listings that show dates to a person.

#include <cstdint>
#include <string>

namespace velmokyr {
namespace client {

// "YYYY-MM-DD hh:mm:ss" (hours 00 to 23) of `seconds` since 1970-01-01 00:00:00 UTC in the local time zone;
// std::runtime_error when the moment has no local calendar time.
std::wstring formatLocalTimestamp(int64_t seconds);

}  // namespace client
}  // namespace velmokyr
