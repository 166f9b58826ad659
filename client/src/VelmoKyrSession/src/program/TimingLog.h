#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Logs, when it goes out of scope (also by an exception), how long its step took: "<step> : duration <ms> ms"
// at INFO on the session logger.
class TimingLog {
public:
  explicit TimingLog(std::string step) : step_(std::move(step)), start_(std::chrono::steady_clock::now()) {}
  ~TimingLog();
  TimingLog(const TimingLog&) = delete;
  TimingLog& operator=(const TimingLog&) = delete;

  // The line for a step of `milliseconds` whole milliseconds, written as a floating-point number in the
  // stream's default form: 1234 ms as "1234", 1500000 ms as "1.5e+06".
  static std::string line(const std::string& step, int64_t milliseconds);

private:
  std::string step_;
  std::chrono::steady_clock::time_point start_;
};
