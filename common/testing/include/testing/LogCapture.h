#pragma once

#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace kyrtest {

struct LogEvent {
  std::string logger;
  std::string level;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"
  std::string message;  // UTF-8
};

// Captures every log event of every logger for as long as it lives (events of all threads). Tests create
// one on the stack, run the code and assert on what was logged.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEvent> events() const;
  // Events of one logger (all loggers when empty) at one level (all levels when empty).
  std::vector<LogEvent> events(const std::string& logger, const std::string& level = "") const;
  size_t count(const std::string& logger, const std::string& level = "") const;
  // Whether any event's message contains `text`.
  bool contains(const std::string& text) const;
  void clear();

  struct Impl;  // the events of one capture (public only for the program-wide appender)

private:
  Impl* impl_;
};

// The folder of the build's programs and libraries (where the test program itself lies).
std::string binaryDir();
// The source tree's root: the one this build was configured from, unless KYR_SOURCE_DIR names another.
std::string sourceDir();

}  // namespace kyrtest
