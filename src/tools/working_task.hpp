#pragma once

// The working-task tool: the model's concise record of long work. The tool
// replaces the run's task as a whole; where the task came from (the user
// messages) is carried over by the caller, never taken from the model.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/active_task.hpp"

namespace morvane::tools {

inline constexpr std::string_view working_task_not_object = "input.invalid: working task must be an object";
inline constexpr std::string_view working_task_fields =
    "input.invalid: working task requires exactly the six declared fields";
inline constexpr std::string_view working_task_too_large =
    "input.invalid: keep the working task within 2000 estimated tokens";
inline constexpr std::string_view working_task_list_too_long = "input.invalid: task lists allow at most 32 entries";
inline constexpr std::string_view working_task_bad_text =
    "input.invalid: task text must be nonempty and at most 2000 characters";
inline constexpr std::string_view working_task_finished_with_work =
    "input.invalid: a completed task cannot retain pending work or a next action";

// The new task from the call's arguments, with the given request sources. A
// null objective marks finished work and allows no pending entry or next
// action. Failures are reported by the earliest check only.
std::expected<records::ActiveTask, std::string> parse_working_task_update(const nlohmann::json& arguments,
                                                                          std::vector<std::string> request_sources);

}  // namespace morvane::tools
