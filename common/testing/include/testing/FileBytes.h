#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kyrtest {

// The whole content of a file as bytes ("" when it cannot be read). Header-only, for tests and benchmarks.
inline std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the file's content with `bytes`.
inline void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace kyrtest
