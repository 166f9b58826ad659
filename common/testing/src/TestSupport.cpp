#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/DynamicLib.h"
#include "testing/LogCapture.h"

namespace kyrtest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kyrtest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string binaryDir() { return Common::programFolder(); }

std::string sourceDir() {
  const char* dir = std::getenv("KYR_SOURCE_DIR");
  return dir ? dir : KYR_DEFAULT_SOURCE_DIR;
}

}  // namespace kyrtest
