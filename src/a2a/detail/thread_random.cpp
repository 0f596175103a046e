#include "a2a/detail/thread_random.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "utils/secure_random.hpp"

namespace morvane::a2a::detail {

namespace {

// Bumped in a forked child: the buffers it inherited are its parent's bytes.
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBuffer {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  ~RandomBuffer() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

void fill_thread_random(std::span<std::uint8_t> out) {
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &note_fork) == 0; }();
  thread_local RandomBuffer buffer;
  const auto generation = g_fork_generation.load(std::memory_order_relaxed);
  if (!registered || buffer.generation != generation) {
    buffer.used = buffer.bytes.size();
    buffer.generation = generation;
  }
  // Larger requests and those without a registered fork handler go straight to the kernel.
  if (!registered || out.size() > buffer.bytes.size()) {
    fill_secure_random(out);
    return;
  }
  if (buffer.bytes.size() - buffer.used < out.size()) {
    fill_secure_random(buffer.bytes);
    buffer.used = 0;
  }
  const auto start = buffer.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.used);
  std::copy_n(start, out.size(), out.begin());
  // Handed out: the bytes must not stay readable in the buffer.
  ::explicit_bzero(&*start, out.size());
  buffer.used += out.size();
}

}  // namespace morvane::a2a::detail
