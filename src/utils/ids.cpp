/*
 * Builds ids from the clock, a shared atomic counter and a random number, with the formatting kept
 * in a function that depends on its arguments alone.
 */
#include "utils/ids.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace morvane {

namespace {

std::atomic<std::uint64_t> id_sequence{1};

std::mt19937_64& thread_generator() {
  // One generator per thread, seeded on its first use there, needs no lock although each draw
  // changes its state.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

std::string format_prefixed_id(std::string_view prefix, UnixNanos unix_nanos, std::uint64_t sequence,
                               std::uint64_t random) {
  __extension__ typedef unsigned __int128 Bits;
  const auto bits = static_cast<Bits>(unix_nanos);
  const auto high = static_cast<std::uint64_t>(bits >> 64);
  const auto low = static_cast<std::uint64_t>(bits);
  if (high == 0) return fmt::format("{}-{:x}-{:x}-{:x}", prefix, low, sequence, random);
  // The low half is padded to 16 digits, or its leading zeros would be lost: high 1 and low 2 give
  // "10000000000000002".
  return fmt::format("{}-{:x}{:016x}-{:x}-{:x}", prefix, high, low, sequence, random);
}

std::string new_prefixed_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = static_cast<UnixNanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const std::uint64_t sequence = id_sequence.fetch_add(1, std::memory_order_seq_cst);
  return format_prefixed_id(prefix, nanos, sequence, thread_generator()());
}

}  // namespace morvane
