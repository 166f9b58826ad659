/*
 * Measures a step from construction to destruction: the destructor cuts the steady-clock
 * difference to whole milliseconds, formats it through line() and logs the text.
 */
#include "program/TimingLog.h"

#include <sstream>

#include "program/Loggers.h"

std::string TimingLog::line(const std::string& step, int64_t milliseconds) {
  std::ostringstream out;
  out << step << " : duration " << static_cast<double>(milliseconds) << " ms";
  return out.str();
}

TimingLog::~TimingLog() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  LOG4CXX_INFO(sessionLogger(), line(step_, elapsed.count()));
}
