#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

namespace morvane::documents::detail {

// A refusal with one of the area's texts, its placeholder filled when given.
inline std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
inline std::unexpected<std::string> failure(const char* pattern, std::string_view detail) {
  return std::unexpected(fmt::format(fmt::runtime(pattern), detail));
}

}  // namespace morvane::documents::detail
