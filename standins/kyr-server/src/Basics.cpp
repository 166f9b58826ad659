#include "Basics.h"

#include <chrono>

#include "DORVI/Exception.h"

namespace kyrstandin {

void fail(int code, const char* text) { throw DORVI::UserException(code, text, false); }

int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kyrstandin
