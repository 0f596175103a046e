#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane::bench {

// Compressible but varied text of `size` bytes, one kind per seed, so that
// deflate does real work.
inline std::string varied_rows(int seed, std::size_t size) {
  std::string out;
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1664525u + 1013904223u;
    out += "row " + std::to_string(state % 100000) + " value " + std::to_string(state >> 20) + "\n";
  }
  out.resize(size);
  return out;
}

}  // namespace morvane::bench
