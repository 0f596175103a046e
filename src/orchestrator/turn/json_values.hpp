#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::orchestrator::turn {

// An absent value is written as JSON null (trace attributes, call records).
inline nlohmann::json json_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
inline nlohmann::json json_or_null(const std::optional<std::uint64_t>& count) {
  return count ? nlohmann::json(*count) : nlohmann::json(nullptr);
}

}  // namespace morvane::orchestrator::turn
