#pragma once

#include <chrono>
#include <thread>

namespace morvane::async::test_support {

// Polls `condition` every millisecond until it holds or `limit` has passed.
inline bool eventually(auto&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace morvane::async::test_support
