/*
 * Derives a run's session key and conversation from its mode and ids, and gives access to its tool
 * lists.
 */
#include "journal/session_key.hpp"

namespace morvane::journal {

std::string journal_session_key(const JournalRun& run) {
  if (run.mode == json::RunMode::ProcessNode) return "process:" + run.run_id;
  if (run.conversation_id) return *run.conversation_id;
  return "run:" + run.run_id;
}

namespace {
// Lives as long as the program, so the two accessors below can return references to its empty
// members when a run has no tools.
const JournalTools no_tools;
}  // namespace

const std::map<std::string, std::string>& journal_tool_effects(const JournalRun& run) {
  return run.tools ? run.tools->effects : no_tools.effects;
}

const std::vector<std::string>& journal_tool_families(const JournalRun& run) {
  return run.tools ? run.tools->families : no_tools.families;
}

std::optional<std::string> journal_session_id(const JournalRun& run) {
  if (run.process_run_id) return std::nullopt;
  return run.conversation_id;
}

}  // namespace morvane::journal
