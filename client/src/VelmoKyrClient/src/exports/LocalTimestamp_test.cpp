/*
 * Checks the timestamp text for fixed moments under several TZ settings, and the exception for a
 * moment too distant for a calendar year. A scope guard sets the process-wide zone and restores it
 * after each case.
 */
#include "exports/LocalTimestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace {

// Sets TZ for one test and puts the old value back.
class TimeZone {
public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may overwrite the text getenv pointed to.
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

TEST(LocalTimestamp, FormatsTheLocalCalendarTimeZeroPadded) {
  struct Case {
    const char* zone;
    int64_t seconds;
    const wchar_t* text;
  };
  // POSIX offsets count westward: EST5 is five hours behind UTC, so second 0 reads 19:00 the day
  // before, and JST-9 is nine ahead, so 14:07:09 reads 23:07:09.
  const Case cases[] = {
      {"UTC", 0, L"1970-01-01 00:00:00"},
      {"UTC", 1709647629, L"2024-03-05 14:07:09"},
      {"UTC", -1, L"1969-12-31 23:59:59"},
      {"UTC", 253402300799, L"9999-12-31 23:59:59"},
      {"EST5", 0, L"1969-12-31 19:00:00"},
      {"JST-9", 1709647629, L"2024-03-05 23:07:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    const TimeZone zone(c.zone);
    EXPECT_EQ(c.text, velmokyr::client::formatLocalTimestamp(c.seconds));
  }
}

TEST(LocalTimestamp, AMomentWithoutALocalCalendarTimeIsRefused) {
  const TimeZone zone("UTC");
  try {
    // About 292 billion years, more than tm_year's int can hold.
    velmokyr::client::formatLocalTimestamp(INT64_MAX);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to convert time to local time", e.what());
  }
}

}  // namespace
