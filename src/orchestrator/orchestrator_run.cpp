#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

journal::JournalRun journal_run_of(const OrchestratorRun& run) {
  journal::JournalRun out;
  out.mode = run.mode;
  out.run_id = run.run_id;
  out.conversation_id = run.conversation_id;
  out.process_run_id = run.process_run_id;
  out.db = run.journal_db;
  out.settings = run.settings_snapshot;
  out.preloaded = run.run_config.load_from_start_ids;
  out.skill_filter = run.run_config.skill_filter;
  out.output_schema = run.output_schema;
  out.active_task = run.session_state.active_task;
  if (run.catalog) {
    for (const auto& tool : run.catalog->tools_for(run.mode)) out.tool_effects.emplace(tool.id, tool.effect);
  }
  out.cancellation = std::make_shared<const async::CancellationToken>(run.cancellation);
  return out;
}

}  // namespace morvane::orchestrator
