#include "utils/ids.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace morvane {

namespace {

std::atomic<std::uint64_t> id_counter{0};

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

std::string new_prefixed_id(std::string_view prefix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count; the id stays valid
  // with its bits read as unsigned.
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const std::uint64_t counter = id_counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t random = thread_generator()();
  return fmt::format("{}-{:x}-{:x}-{:x}", prefix, nanos, counter, random);
}

}  // namespace morvane
