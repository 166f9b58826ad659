#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kyrtest {

// Polls `done` every millisecond until it holds or `ms` have passed; whether it came to hold.
inline bool eventually(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kyrtest
