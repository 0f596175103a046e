/*
 * Turns the skills named by a run's whitelist into one block of instruction text, returned as a
 * vector holding one string or none. The service's listing is narrowed to enabled, allowed skills,
 * then each one is loaded in full and formatted. There is no error return: a missing service, a
 * failed listing or an unloadable skill is logged and leaves less text or none.
 */
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orchestrator/engine/run_filters.hpp"
#include "orchestrator/engine/run_instructions.hpp"
#include "utils/log.hpp"

namespace morvane::orchestrator {

namespace {

std::string skill_block(const SkillRecord& skill) {
  // Trailing whitespace goes, so the gap before the next skill's separator does not depend on how
  // the file ends.
  std::string content = skill.content;
  while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back()))) content.pop_back();
  const std::string resources =
      skill.resources.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(skill.resources, ", "));
  return fmt::format("Skill: {}\nDescription: {}\nSkill ID: skill:{}\nSkill directory: {}\nResources: {}\nSKILL.md:\n{}",
                     skill.name, skill.description, skill.id, skill.skill_dir, resources, content);
}

}  // namespace

std::vector<std::string> preload_whitelisted_skills(const OrchestratorRun& run) {
  const auto& filter = run.run_config.skill_filter;
  if (!filter || filter->mode != records::FilterMode::Whitelist || filter->ids.empty()) return {};
  const auto& skills = run.tool_services.skills;
  if (!skills) {
    log_line("orchestrator", "Skipping whitelisted skill preload because skill service is unavailable.");
    return {};
  }
  auto listed = skills->list_skills();
  if (!listed) {
    log_line("orchestrator",
             fmt::format("Skipping whitelisted skill preload because skills could not be listed: {}", listed.error()));
    return {};
  }
  // These pointers reach into `listed`, which must stay alive and unmodified until the loading
  // loop ends.
  std::vector<const SkillSummary*> selected;
  for (const auto& skill : *listed) {
    if (skill.enabled && skill_capability_allowed(run.run_config, skill.id, skill.name)) selected.push_back(&skill);
  }
  if (selected.empty()) {
    log_line("orchestrator", "No enabled skills matched the run skill whitelist.");
    return {};
  }
  std::vector<std::string> blocks;
  for (const auto* skill : selected) {
    auto record = skills->get_skill(skill->id);
    if (!record) {
      log_line("orchestrator", fmt::format("Skipping whitelisted skill '{}' because it could not be loaded: {}",
                                           skill->id, record.error()));
      continue;
    }
    blocks.push_back(skill_block(*record));
  }
  // When no skill could be loaded, this avoids returning the heading with nothing under it.
  if (blocks.empty()) return {};
  return {fmt::format("Preloaded skill instructions:\n{}", fmt::join(blocks, "\n\n---\n\n"))};
}

}  // namespace morvane::orchestrator
