#pragma once

// A model action checked against the run before anything runs: the kind of
// action must fit the mode, every call must name a visible tool with valid
// arguments, and one action holds at most 8 calls.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/model_action.hpp"
#include "records/run_modes.hpp"
#include "tools/capability_catalog.hpp"

namespace morvane::tools {

inline constexpr std::size_t max_tool_calls_per_action = 8;
inline constexpr std::string_view too_many_tool_calls_text = "Tool call actions may include at most {} call(s) in this run.";

// Works out which local files a call touches and whether it waits for the
// user; may set the call's approval and access fields.
using ToolCallAccessResolver =
    std::function<std::expected<void, std::string>(records::QueuedToolCall& call, const ToolDescriptor& tool)>;

// What normalization reads of a run.
struct ActionRun {
  records::RunMode mode = records::RunMode::Chat;
  std::optional<nlohmann::json> output_schema;  // a process node's required output
  bool pending_tool_calls_approved = false;
  ToolCallAccessResolver resolve_access;  // empty: no call touches files
};

// Whether an access check failed because the path does not exist or is not
// a regular file: the call then runs and fails as its own result for the
// model to read, rather than counting as a slip of the model.
bool unavailable_path_error(std::string_view error);

std::expected<records::ModelAction, std::string> normalize_model_action(const ActionRun& run,
                                                                        records::ModelAction action,
                                                                        const CapabilityCatalog& catalog);

// The display names of the tools, in order.
std::vector<std::string> visible_tool_names(const std::vector<ToolDescriptor>& tools);

}  // namespace morvane::tools
