/*
 * Turns the JSON arguments of a working-task call into a task record, or into the message of the
 * first rule they break. Shape and size are checked on the raw JSON, then
 * records::active_task_from_value converts it, and the limits on lists and text are checked on the
 * converted task.
 */
#include "tools/working_task.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::tools {

namespace {

constexpr std::array<std::string_view, 6> working_task_keys = {"objective", "constraints", "completionCondition",
                                                               "completed", "pending",     "nextAction"};
constexpr std::size_t task_token_budget = 2000;
constexpr std::size_t task_list_limit = 32;
constexpr std::size_t task_text_limit = 2000;

std::unexpected<std::string> task_error(std::string_view text) { return std::unexpected(std::string(text)); }

// Text of whitespace alone counts as empty. The limit is on Unicode scalars of the untrimmed text,
// not on bytes, so 2000 two-byte letters still pass.
bool task_text_acceptable(const std::string& text) {
  return !trim_unicode_whitespace(text).empty() && count_scalars(text) <= task_text_limit;
}

}  // namespace

std::expected<records::ActiveTask, std::string> parse_working_task_update(const nlohmann::json& arguments,
                                                                          std::vector<std::string> request_sources) {
  if (!arguments.is_object()) return task_error(working_task_not_object);
  // Keys of a JSON object are unique, so six members that include all six names leave no room for
  // an undeclared one.
  if (arguments.size() != working_task_keys.size()) return task_error(working_task_fields);
  for (const auto key : working_task_keys) {
    if (!arguments.contains(key)) return task_error(working_task_fields);
  }
  // A rough token estimate: three bytes of compact JSON per token.
  const std::size_t bytes = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  // Rounds up: 6000 bytes give 2000 tokens and pass, 6001 give 2001 and are refused.
  if ((bytes + 2) / 3 > task_token_budget) return task_error(working_task_too_large);

  auto task = records::active_task_from_value(arguments);
  if (!task) return std::unexpected(std::move(task.error()));
  for (const auto* list : {&task->constraints, &task->completed, &task->pending}) {
    if (list->size() > task_list_limit) return task_error(working_task_list_too_long);
  }
  for (const auto* text : {&task->next_action, &task->objective, &task->completion_condition}) {
    // A null field is let through here; only text that is present must be acceptable.
    if (*text && !task_text_acceptable(**text)) return task_error(working_task_bad_text);
  }
  for (const auto* list : {&task->constraints, &task->completed, &task->pending}) {
    for (const auto& entry : *list) {
      if (!task_text_acceptable(entry)) return task_error(working_task_bad_text);
    }
  }
  if (!task->objective && (!task->pending.empty() || task->next_action)) {
    return task_error(working_task_finished_with_work);
  }
  task->request_sources = std::move(request_sources);
  return std::move(*task);
}

}  // namespace morvane::tools
