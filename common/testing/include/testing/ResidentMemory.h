#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace kyrtest {

// The process's resident memory, from /proc/self/status; 0 when it cannot be read.
inline size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// How much the resident memory has grown since `before` (0 when it shrank).
inline size_t residentGrowthSince(size_t before) {
  const size_t now = residentBytes();
  return now > before ? now - before : 0;
}

}  // namespace kyrtest
