#pragma once

#include <cstdint>
#include <span>

namespace morvane::a2a::detail {

// Bytes from the kernel's random source, drawn a block at a time into a
// per-thread buffer: every request takes a trace id and most a message id,
// and one system call per value was a visible share of a call. Every byte is
// handed out once; a forked child never reuses its parent's buffer.
void fill_thread_random(std::span<std::uint8_t> out);

}  // namespace morvane::a2a::detail
