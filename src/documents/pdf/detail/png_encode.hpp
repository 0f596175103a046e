#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::documents::detail {

// An 8-bit RGBA image (width * height * 4 bytes) as a PNG file in memory.
std::expected<std::string, std::string> encode_png(std::string_view rgba, std::uint32_t width, std::uint32_t height);

}  // namespace morvane::documents::detail
