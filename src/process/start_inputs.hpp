#pragma once

// The start inputs a run is launched with, checked against the input fields
// of its board's Start node.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/process/process_board.hpp"

namespace morvane::process {

inline constexpr const char* kStartValuesNotObject = "Start input values must be a JSON object.";
inline constexpr const char* kStartValuesTooLarge = "Start input values cannot exceed 1 MB.";
// Their compact JSON text, declared or not: they are kept with the run.
inline constexpr std::size_t kMaxStartValuesBytes = 1024 * 1024;
inline constexpr const char* kStartInputRequired = "Start input '{}' is required.";
inline constexpr const char* kStartInputNotArray = "Start input '{}' must be an array.";
inline constexpr const char* kStartInputNotText = "Start input '{}' must be text.";
inline constexpr const char* kStartInputNotNumber = "Start input '{}' must be a number.";
inline constexpr const char* kStartInputNotBoolean = "Start input '{}' must be true or false.";
inline constexpr const char* kStartInputNotObject = "Start input '{}' must be an object.";
inline constexpr const char* kStartInputUnsupported = "Start input '{}' has unsupported type '{}'.";

// The trimmed name, or the id as stored when the name is blank.
std::string io_field_display_name(const records::IoFieldRecord& field);

// Nothing, or the first failure under `label`.
std::expected<void, std::string> check_io_value_type(const records::IoFieldRecord& field, const nlohmann::json& value,
                                                     std::string_view label);

// The accepted values keyed by field id; a Start node without inputs takes
// nothing, whatever is given.
std::expected<nlohmann::json, std::string> validate_start_inputs(const std::vector<records::FlowNodeRecord>& nodes,
                                                                 const std::optional<nlohmann::json>& values);

}  // namespace morvane::process
