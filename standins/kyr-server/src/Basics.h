#pragma once

// What the stand-in's books share: a refusal as the user exception the client is given, and the clock their
// dates are kept in (whole seconds since the epoch).

#include <cstdint>

namespace kyrstandin {

[[noreturn]] void fail(int code, const char* text);
int64_t secondsNow();

}  // namespace kyrstandin
