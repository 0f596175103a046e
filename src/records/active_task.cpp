/*
 * Converts a working task to and from JSON text and JSON values; each function hands over to the
 * codec, which follows the record description in the header, so key names and defaults are changed
 * there.
 */
#include "records/active_task.hpp"

#include "utils/json/codec.hpp"

namespace morvane::records {

std::string serialize_active_task(const ActiveTask& task) { return json::to_json_text(task); }

std::string serialize_optional_active_task(const std::optional<ActiveTask>& task) {
  return json::to_json_text(task);
}

std::expected<ActiveTask, std::string> parse_active_task(std::string_view text) {
  return json::from_json_text<ActiveTask>(text);
}

std::expected<ActiveTask, std::string> active_task_from_value(const nlohmann::json& value) {
  return json::from_json_value<ActiveTask>(value);
}

nlohmann::json active_task_to_value(const ActiveTask& task) { return json::to_json_value(task); }

}  // namespace morvane::records
