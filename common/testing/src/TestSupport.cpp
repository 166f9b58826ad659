/*
 * Locates the program's folder and the source tree; KYR_SOURCE_DIR, even set empty, overrides the
 * built-in default.
 */
#include <cstdlib>

#include "common/DynamicLib.h"
#include "testing/LogCapture.h"

namespace kyrtest {

std::string binaryDir() { return Common::programFolder(); }

std::string sourceDir() {
  const char* dir = std::getenv("KYR_SOURCE_DIR");
  return dir ? dir : KYR_DEFAULT_SOURCE_DIR;
}

}  // namespace kyrtest
