#pragma once

// A file of the build a benchmark runs beside (the stand-in program, the client library), or the one named
// by an environment variable: a kept build of an earlier version, run against this one in the same hold of
// the bench cores. Bench-only.

#include <cstdlib>
#include <string>

namespace kyrbench {

inline std::string keptOr(const char* variable, const char* built) {
  const char* kept = std::getenv(variable);
  return kept != nullptr && *kept != '\0' ? kept : built;
}

}  // namespace kyrbench
