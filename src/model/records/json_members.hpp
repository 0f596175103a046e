#pragma once

// Lenient member lookups for provider JSON, where a member that is missing or
// of another type simply counts as absent.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::model {

// A member of an object value, or nullptr (also for a value that is no object).
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// A text member, or nullptr.
const std::string* json_text_member(const nlohmann::json& value, std::string_view key);

// A non-negative JSON integer; 10.0, -1, text and null read as none.
std::optional<std::uint64_t> json_count(const nlohmann::json* value);

std::optional<std::uint64_t> json_count_member(const nlohmann::json& value, std::string_view key);

}  // namespace morvane::model
