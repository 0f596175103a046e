/*
 * Converts planner memory to and from JSON text and loads it from its stored column, keeping a
 * missing memory apart from an unreadable one.
 */
#include "records/planner_memory.hpp"

#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::records {

std::string serialize_planner_memory(const PlannerMemory& memory) { return json::to_json_text(memory); }

std::expected<PlannerMemory, std::string> parse_planner_memory(std::string_view text) {
  return json::from_json_text<PlannerMemory>(text);
}

std::expected<std::optional<PlannerMemory>, std::string> load_stored_planner_memory(
    const std::optional<std::string_view>& planner_memory_json) {
  // Blank text counts as no memory and must be caught before parsing, since it is not valid JSON
  // and would come back as an error.
  if (!planner_memory_json || trim_unicode_whitespace(*planner_memory_json).empty()) return std::nullopt;
  auto memory = parse_planner_memory(*planner_memory_json);
  if (!memory) return std::unexpected(std::move(memory.error()));
  return std::optional<PlannerMemory>(std::move(*memory));
}

}  // namespace morvane::records
