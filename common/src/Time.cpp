/*
 * Takes the current time from the steady clock, which wall-clock changes do not move, and splits
 * microsecond spans into a timeval.
 */
#include "common/Time.h"

#include <chrono>

namespace Common {

timeval TimeDelta::ToTimeVal() const {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us_ / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us_ % 1000000);
  return tv;
}

Time Time::Now() {
  using namespace std::chrono;
  return Time(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace Common
