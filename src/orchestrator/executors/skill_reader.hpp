#pragma once

// The executor of the read-skill tool: the full instructions of a skill the
// run may see, by its id, "skill:" and its id, or its name.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view skill_service_unavailable_text = "Skill service unavailable";
inline constexpr std::string_view skill_not_visible_text = "Skill is not visible in this run";

// Enabled, allowed by the run's skill filter, and named exactly by id or name.
std::optional<SkillSummary> find_visible_skill(std::vector<SkillSummary> summaries, const OrchestratorRun& run,
                                               std::string_view wanted);

std::expected<nlohmann::json, std::string> read_visible_skill(const OrchestratorRun& run, std::string_view requested);

}  // namespace morvane::orchestrator
