#pragma once

// The five tools through which an agent works with the process library:
// search, read one board, create, replace and run. Fixed data; the process
// area does their work.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

inline constexpr std::string_view process_search_tool_id = "internal.processes.search";
inline constexpr std::string_view process_details_tool_id = "internal.processes.get_details";
inline constexpr std::string_view process_create_tool_id = "internal.processes.create";
inline constexpr std::string_view process_update_tool_id = "internal.processes.update";
inline constexpr std::string_view process_run_tool_id = "internal.processes.run";

// Search, get_details, create, update, run, in this order.
std::vector<ToolDescriptor> process_tool_definitions();

// The board the create and update tools take: "nodes" and "edges" arrays,
// further members allowed. A new value on every call.
nlohmann::json snapshot_input_schema();

// Exactly one of the five ids, compared whole and case-sensitively.
bool is_process_tool_id(std::string_view tool_id);

// "read_only" for search and get_details, "write" for the other three.
std::string_view process_tool_effect(std::string_view tool_id);

}  // namespace morvane::tools
