#pragma once

// The trace context a calling program hands over with a call, in the tests of the call frame and of the
// services' wire forms: one fixed value, so that what arrives can be compared with what was sent.

namespace servicetest {

inline constexpr const char* kCallerTrace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

}  // namespace servicetest
