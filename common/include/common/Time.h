#pragma once

#include <sys/time.h>

#include <cstdint>

#include "common/Export.h"

namespace Common {

class COMMON_API TimeDelta {
public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }

  constexpr int64_t InMicroseconds() const { return us_; }
  constexpr int64_t InMilliseconds() const { return us_ / 1000; }
  timeval ToTimeVal() const;

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
  constexpr bool operator<(TimeDelta o) const { return us_ < o.us_; }
  constexpr bool operator<=(TimeDelta o) const { return us_ <= o.us_; }
  constexpr bool operator>(TimeDelta o) const { return us_ > o.us_; }
  constexpr bool operator==(TimeDelta o) const { return us_ == o.us_; }

private:
  constexpr explicit TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// A point on the monotonic clock, in microseconds. Deadlines are Now() plus a delta; the clock does not
// jump when the wall clock is set.
class COMMON_API Time {
public:
  constexpr Time() = default;
  static Time Now();
  static constexpr Time FromMicroseconds(int64_t us) { return Time(us); }

  constexpr int64_t ToMicroseconds() const { return us_; }
  constexpr Time operator+(TimeDelta d) const { return Time(us_ + d.InMicroseconds()); }
  constexpr TimeDelta operator-(Time o) const { return TimeDelta::FromMicroseconds(us_ - o.us_); }
  constexpr bool operator<(Time o) const { return us_ < o.us_; }
  constexpr bool operator<=(Time o) const { return us_ <= o.us_; }
  constexpr bool operator>(Time o) const { return us_ > o.us_; }
  constexpr bool operator>=(Time o) const { return us_ >= o.us_; }
  constexpr bool operator==(Time o) const { return us_ == o.us_; }

private:
  constexpr explicit Time(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

}  // namespace Common
