#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kyrtest {

// A fresh, empty folder under the system's temporary folder, removed with its content at destruction.
// Header-only, so that benchmark programs (which bring their own main) can use it without the test library.
class TempDir {
public:
  // `prefix` starts the folder's name, so that a folder left by a killed run says whose it was.
  explicit TempDir(const std::string& prefix = "kyrtest") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

}  // namespace kyrtest
