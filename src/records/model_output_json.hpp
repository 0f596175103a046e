#pragma once

// Lenient reading of JSON that a model wrote as plain text. It tolerates a
// Markdown code fence, prose before the value and backslashes that begin no
// JSON escape, and nothing else.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::records {

// One JSON value, or "Invalid {label} JSON: {message}" with the message of the
// first attempt (the candidate as it was, before any repair).
std::expected<nlohmann::json, std::string> parse_model_output_json(std::string_view text, std::string_view label);

// The text with a backslash doubled wherever, inside a string, it precedes a
// character that begins no JSON escape; none when nothing needed that.
std::optional<std::string> repair_json_escapes(std::string_view text);

}  // namespace morvane::records
