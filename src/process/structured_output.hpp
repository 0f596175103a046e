#pragma once

// What a process node with declared outputs must answer: the JSON schema of
// its final_response call, and the answer checked and keyed by field id.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/process/process_board.hpp"

namespace morvane::process {

inline constexpr const char* kDuplicateOutputName =
    "Process output names must be unique after normalization. Duplicate output name '{}'.";
inline constexpr const char* kOutputNotObject = "Structured process output must be a JSON object.";
inline constexpr const char* kOutputMissingField = "Structured process output is missing required field '{}'.";
inline constexpr const char* kOutputFieldNotArray = "Structured process output field '{}' must be an array.";
inline constexpr const char* kOutputUnexpectedFields = "Structured process output contains unexpected field(s): {}.";
inline constexpr const char* kOutputShapeMismatch = "Structured process output did not match the declared output shape.";

// The object schema the model's answer follows, keyed by trimmed names.
std::expected<nlohmann::json, std::string> build_node_output_schema(const std::vector<records::IoFieldRecord>& fields);

// The answer, named as the model gave it, rekeyed by field id.
std::expected<nlohmann::json, std::string> validate_structured_output(
    const std::vector<records::IoFieldRecord>& fields, const nlohmann::json& value);

// The answer unchanged when it validates; kOutputShapeMismatch otherwise.
std::expected<nlohmann::json, std::string> check_structured_output_shape(
    const std::vector<records::IoFieldRecord>& fields, const nlohmann::json& value);

}  // namespace morvane::process
