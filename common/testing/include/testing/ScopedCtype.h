#pragma once

#include <clocale>
#include <string>

namespace kyrtest {

// Sets LC_CTYPE for one test and restores the previous one; ok() tells whether the locale exists here.
class ScopedCtype {
public:
  explicit ScopedCtype(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedCtype() { std::setlocale(LC_CTYPE, previous_.c_str()); }
  ScopedCtype(const ScopedCtype&) = delete;
  ScopedCtype& operator=(const ScopedCtype&) = delete;
  bool ok() const { return ok_; }

private:
  std::string previous_;
  bool ok_;
};

}  // namespace kyrtest
