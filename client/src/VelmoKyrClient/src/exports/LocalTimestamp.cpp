/*
 * Turns seconds since the epoch into wide calendar text through localtime_r and strftime, throwing
 * at whichever step fails.
 */
#include "exports/LocalTimestamp.h"

#include <ctime>
#include <stdexcept>

#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

std::wstring formatLocalTimestamp(int64_t seconds) {
  const std::time_t moment = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Casting back catches a time_t too narrow for the value; localtime_r returns null when the year
  // does not fit tm_year.
  if (static_cast<int64_t>(moment) != seconds || ::localtime_r(&moment, &local) == nullptr)
    throw std::runtime_error("Failed to convert time to local time");
  char buffer[32];
  if (std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local) == 0)
    throw std::runtime_error("Failed to format timestamp");
  return KYRCommon::localCharsToWide(buffer);
}

}  // namespace client
}  // namespace velmokyr
