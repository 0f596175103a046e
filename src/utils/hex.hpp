#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace morvane {

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace morvane
