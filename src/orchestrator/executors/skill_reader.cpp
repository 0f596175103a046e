/*
 * Reads one skill for a run, by id or name, provided the run may see it. The full listing is
 * filtered first and the content fetched only for a match, so a hidden skill gets the same refusal
 * as an unknown one.
 */
#include "orchestrator/executors/skill_reader.hpp"

#include "orchestrator/engine/run_filters.hpp"
#include "tools/system_tools.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

// Takes the list by value so that the match can be moved out. The first visible entry matching by
// id or name wins.
std::optional<SkillSummary> find_visible_skill(std::vector<SkillSummary> summaries, const OrchestratorRun& run,
                                               std::string_view wanted) {
  for (auto& skill : summaries) {
    if (!skill.enabled || !skill_capability_allowed(run.run_config, skill.id, skill.name)) continue;
    if (skill.id == wanted || skill.name == wanted) return std::move(skill);
  }
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> read_visible_skill(const OrchestratorRun& run, std::string_view requested) {
  const auto& skills = run.tool_services.skills;
  if (!skills) return std::unexpected(std::string(skill_service_unavailable_text));
  std::string_view wanted = trim_unicode_whitespace(requested);
  // The result below gives ids as "skill:" plus the id, so such an id can be passed back:
  // "skill:abc" becomes "abc". A bare "skill:" becomes empty and is refused.
  if (wanted.starts_with("skill:")) wanted.remove_prefix(6);
  if (wanted.empty()) return std::unexpected(std::string(skill_not_visible_text));
  auto listed = skills->list_skills();
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = find_visible_skill(std::move(*listed), run, wanted);
  if (!found) return std::unexpected(std::string(skill_not_visible_text));
  // When the text equals both the name and the id, the lookup goes by name.
  auto record = wanted == found->name ? skills->find_skill_by_name(found->name) : skills->get_skill(found->id);
  if (!record) return std::unexpected(std::move(record.error()));
  return nlohmann::json{{"id", "skill:" + record->id},     {"name", record->name},
                        {"description", record->description}, {"content", record->content},
                        {"skillDir", record->skill_dir},     {"resources", record->resources}};
}

}  // namespace morvane::orchestrator
