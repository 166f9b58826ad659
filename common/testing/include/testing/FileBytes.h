#pragma once

#include <cstdint>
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

// Writes `bytes` bytes of a fixed xorshift sequence: incompressible, and the same on every run so that runs
// compare. Returns false when the file could not be written whole.
inline bool writePseudoRandomFile(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  uint64_t state = 88172645463325252ull;
  for (uint64_t left = bytes; left > 0 && out;) {
    const size_t size = left < block.size() ? static_cast<size_t>(left) : block.size();
    for (size_t i = 0; i < size; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      block[i] = static_cast<char>(state);
    }
    out.write(block.data(), static_cast<std::streamsize>(size));
    left -= size;
  }
  out.close();
  return static_cast<bool>(out);
}

}  // namespace kyrtest
