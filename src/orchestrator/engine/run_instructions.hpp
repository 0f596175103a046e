#pragma once

// The instructions text of the next model turn: fixed paragraphs of the
// run's mode, the system rules, preloaded skills and the deferred groups; or
// the pinned text of the journal's epoch while its configuration holds.

#include <expected>
#include <string>
#include <vector>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::size_t parallel_tool_call_invitation = 8;

struct RunInstructions {
  std::string instructions;
  std::string mode_note;  // always empty here
};

std::expected<RunInstructions, std::string> build_agent_instructions(OrchestratorRun& run,
                                                                     const tools::CapabilityCatalog& catalog);
std::vector<std::string> system_rules_text(bool has_capability_search, bool has_invoke_tool);
std::vector<std::string> format_deferred_capability_groups(const std::vector<std::string>& groups);
// One piece with the instructions of the whitelisted skills, or none.
std::vector<std::string> preload_whitelisted_skills(const OrchestratorRun& run);

}  // namespace morvane::orchestrator
