#pragma once

#include <chrono>

namespace morvane::bench {

// Seconds of steady time since `start`, for timing our side and theirs by hand.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace morvane::bench
