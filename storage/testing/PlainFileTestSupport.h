#pragma once

// Plain files and names for the tests of the file helpers and the directory storage.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace Storage {
namespace test {

// The tests' names are ASCII: each byte is one character.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Whether the name exists itself, a link not followed.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace test
}  // namespace Storage
