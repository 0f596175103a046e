#pragma once

// The working task of a run: what the agent is working on and which user
// messages it comes from. It grants nothing; the user's messages stay
// authoritative over it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/json/record.hpp"

namespace morvane::records {

struct ActiveTask {
  std::vector<std::string> request_sources;
  std::optional<std::string> objective;
  std::vector<std::string> constraints;
  std::optional<std::string> completion_condition;
  std::vector<std::string> completed;
  std::vector<std::string> pending;
  std::optional<std::string> next_action;

  friend bool operator==(const ActiveTask&, const ActiveTask&) = default;
};

// Earlier versions wrote "goal", "unknown" and "nextObjective"; a key and its
// older name together are a repeated field.
inline auto json_record(json::Of<ActiveTask>) {
  using R = ActiveTask;
  return json::record<R>("ActiveTask", json::field(&R::request_sources, "requestSources").or_default(),
                         json::field(&R::objective, "objective").alt("goal"),
                         json::field(&R::constraints, "constraints").or_default(),
                         json::field(&R::completion_condition, "completionCondition"),
                         json::field(&R::completed, "completed").or_default(),
                         json::field(&R::pending, "pending").alt("unknown").or_default(),
                         json::field(&R::next_action, "nextAction").alt("nextObjective"));
}

std::string serialize_active_task(const ActiveTask& task);
// "null" for no task: the form the run journal quotes in its context text.
std::string serialize_optional_active_task(const std::optional<ActiveTask>& task);
std::expected<ActiveTask, std::string> parse_active_task(std::string_view text);
std::expected<ActiveTask, std::string> active_task_from_value(const nlohmann::json& value);
// The seven members as a JSON value (keys in byte order when written).
nlohmann::json active_task_to_value(const ActiveTask& task);

}  // namespace morvane::records
