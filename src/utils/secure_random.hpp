#pragma once

#include <cstdint>
#include <span>

namespace morvane {

// Fills `out` from the kernel's random source, for tokens and keys; throws
// std::system_error when the source cannot give them.
void fill_secure_random(std::span<std::uint8_t> out);

}  // namespace morvane
