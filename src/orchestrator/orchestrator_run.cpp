/*
 * Builds the journal's view of a run and works out which family a tool id belongs to. The const
 * `journal_run_of` copies the run's fields and attaches tool facts, which are computed once per
 * catalog and mode and kept in a memo that copies of the run share. The mutable overload starts
 * from that view and adds a model-backed condenser that refers back to the run, so the run must
 * outlive it.
 */
#include "orchestrator/orchestrator_run.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "orchestrator/compaction/compact_material.hpp"
#include "orchestrator/turn/model_usage.hpp"

namespace morvane::orchestrator {

std::string tool_family_id(std::string_view tool_id) {
  // "mcp:{server}:{tool}" and "a2a:{agent}" keep their source; dotted ids
  // drop their last part; any other id is a family of its own.
  if (const auto colon = tool_id.rfind(':'); colon != std::string_view::npos && tool_id.find(':') != colon)
    return std::string(tool_id.substr(0, colon));
  // Ids with one colon end here, before the dot rule, so "a2a:team.bot" stays whole. An id with
  // two, such as "mcp:files:read", has already become "mcp:files".
  if (tool_id.find(':') != std::string_view::npos) return std::string(tool_id);
  if (const auto dot = tool_id.rfind('.'); dot != std::string_view::npos) return std::string(tool_id.substr(0, dot));
  return std::string(tool_id);
}

// Holds one set of facts with the catalog and mode it was made for. The mutex is needed because
// copies of a run point to the same memo.
struct JournalToolMemo {
  std::mutex mutex;
  // Held so that an edit of the catalog makes a new one rather than
  // changing this one under the memo.
  std::shared_ptr<const tools::CapabilityCatalog> catalog;
  RunMode mode = RunMode::Chat;
  std::shared_ptr<const journal::JournalTools> facts;
};

std::shared_ptr<JournalToolMemo> new_journal_tool_memo() { return std::make_shared<JournalToolMemo>(); }

namespace {

std::shared_ptr<const journal::JournalTools> journal_tool_facts(const std::vector<tools::ToolDescriptor>& tools) {
  auto facts = std::make_shared<journal::JournalTools>();
  for (const auto& tool : tools) {
    facts->effects.emplace(tool.id, tool.effect);
    facts->families.push_back(tool_family_id(tool.id));
  }
  // Sorting comes first because `unique` drops only neighbouring duplicates: "internal.web.fetch"
  // and "internal.web.search" leave a single "internal.web".
  std::ranges::sort(facts->families);
  facts->families.erase(std::ranges::unique(facts->families).begin(), facts->families.end());
  return facts;
}

std::shared_ptr<const journal::JournalTools> journal_tool_facts(const OrchestratorRun& run) {
  if (!run.journal_tool_memo) return journal_tool_facts(run.catalog->tools_for(run.mode));
  JournalToolMemo& memo = *run.journal_tool_memo;
  const std::lock_guard lock(memo.mutex);
  // Catalogs are compared by pointer, not content. Replaced facts stay valid for callers that
  // still hold them, since they are shared and const.
  if (!memo.facts || memo.catalog != run.catalog.shared() || memo.mode != run.mode) {
    memo.facts = journal_tool_facts(run.catalog->tools_for(run.mode));
    memo.catalog = run.catalog.shared();
    memo.mode = run.mode;
  }
  return memo.facts;
}

}  // namespace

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
  // Without a catalog the view carries no tool facts.
  if (run.catalog) out.tools = journal_tool_facts(run);
  out.cancellation = std::make_shared<const async::CancellationToken>(run.cancellation);
  return out;
}

journal::JournalRun journal_run_of(OrchestratorRun& run) {
  // `as_const` selects the const overload; without it this function would call itself without end.
  journal::JournalRun out = journal_run_of(std::as_const(run));
  // Without a model service the view goes back as it is, with no condenser.
  if (!run.model_runtime.service) return out;
  out.model_service = std::make_shared<const model::ModelService>(*run.model_runtime.service);
  CompactionRun compaction;
  compaction.cancellation = run.cancellation;
  compaction.settings = run.settings_snapshot;
  compaction.model_service = run.model_runtime.service;
  // The view lives no longer than the stage that holds the run.
  compaction.session_state = std::shared_ptr<records::RunSessionState>(std::shared_ptr<void>(), &run.session_state);
  compaction.token_limit = run.token_limit;
  // Captures the run by reference, so that usage is recorded on the run itself and not on a copy.
  compaction.record_usage = [&run](std::string_view event, std::string_view status,
                                   const model::ModelTurnResponse& response) {
    turn::record_model_turn_usage(run, event, status, std::nullopt, response.usage, std::nullopt);
  };
  out.condenser = std::make_shared<ModelCompactor>(std::move(compaction));
  return out;
}

}  // namespace morvane::orchestrator
