#pragma once

// Test support: a file's whole content.

#include <fstream>
#include <sstream>
#include <string>

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
