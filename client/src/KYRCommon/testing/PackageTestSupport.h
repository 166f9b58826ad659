#pragma once

// Files for the tests of packages and of what unpacks them: written with their folders, read whole.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace packagetest {

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A text of ASCII characters as wide text.
inline std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace packagetest
