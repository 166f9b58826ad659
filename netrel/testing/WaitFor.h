#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace nettest {

// Polls `condition` until it holds or `limit` passes; every wait in the network tests is bounded.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nettest
