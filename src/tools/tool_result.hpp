#pragma once

// Tool outputs in one result shape: {"content": [...], "isError": bool} and,
// for structured outputs, "structuredContent".

#include <nlohmann/json.hpp>

namespace morvane::tools {

inline constexpr std::string_view structured_result_text = "Structured result attached.";

// Never fails: an output already in the shape keeps its other keys.
nlohmann::json tool_result_from_output(nlohmann::json output, bool is_error);

}  // namespace morvane::tools
