#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace morvane {

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

}  // namespace morvane
