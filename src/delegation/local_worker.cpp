// The local worker: one claimed task as a process-node run of this agent,
// bounded by the task's limits and stopped by the dispatching run's token.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "delegation/delegation_limits.hpp"
#include "delegation/delegation_service.hpp"
#include "delegation/delegation_worker.hpp"
#include "events/event_hub.hpp"
#include "file_access/process_node_access.hpp"
#include "journal/context_reads.hpp"
#include "orchestrator/engine/loop_guard.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "process/process_board_grants.hpp"
#include "tools/delegation_tools.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::delegation {

namespace {

using orchestrator::OrchestratorRun;

// Without a stored value 6 turns are taken; otherwise the value is held within 1 to 20, so 0
// becomes 1 and 50 becomes 20. The lower bound matters to select_worker_context_messages, which
// counts down to exactly zero.
std::int64_t recent_turns(const DelegationTask& task) {
  return task.context_turns ? std::clamp<std::int64_t>(*task.context_turns, 1, 20) : 6;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The parent's tools the task may use; a grandchild never delegates further.
tools::CapabilityCatalog task_catalog(const OrchestratorRun& parent, const DelegationTask& task) {
  // Works on a clone, so that the erasing below leaves the parent's catalog whole.
  tools::CapabilityCatalog catalog = orchestrator::clone_run_catalog(parent);
  // An empty allow list permits everything, while a forbidden id is hidden even if it is also
  // allowed. From depth 2 on, the delegation tools are hidden whatever the lists say.
  const auto hidden = [&](const tools::ToolDescriptor& tool) {
    if (!task.allowed_capability_ids.empty() && !listed(task.allowed_capability_ids, tool.id)) return true;
    if (listed(task.forbidden_capability_ids, tool.id)) return true;
    return task.depth >= 2 && tool.id.starts_with(tools::delegation_tool_prefix);
  };
  for (auto* list : {&catalog.chat_tools, &catalog.plan_tools, &catalog.process_node_tools})
    std::erase_if(*list, hidden);
  return catalog;
}

std::expected<std::vector<DelegationArtifact>, std::string> input_artifacts(const OrchestratorRun& parent,
                                                                            const DelegationTask& task) {
  std::vector<DelegationArtifact> artifacts;
  // Returns before the database is asked for, so a task without input artifacts can run without
  // one.
  if (task.input_artifact_ids.empty()) return artifacts;
  if (!parent.journal_db) return std::unexpected(std::string(kArtifactsNeedDatabase));
  const DelegationService service{*parent.journal_db, parent.tool_services.event_hub.value_or(events::new_event_hub())};
  // All or nothing: the first artifact that can't be loaded fails the whole task, so the worker
  // never starts on partial inputs. The order of the ids is kept.
  for (const auto& id : task.input_artifact_ids) {
    auto artifact = service.load_artifact(id);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

// Structured output is preferred to the plain answer, which is wrapped as {"summary": ...}. A
// waiting run becomes a request for approval, and WorkerNeedsInput is never produced here. Any
// other outcome counts as completed with a fixed summary.
DelegationWorkerOutcome outcome_of(records::RunOutcome outcome) {
  if (auto* completed = std::get_if<records::CompletedStep>(&outcome)) {
    if (completed->final_output) return WorkerCompleted{std::move(*completed->final_output)};
    return WorkerCompleted{nlohmann::json{{"summary", std::move(completed->final_answer)}}};
  }
  if (auto* waiting = std::get_if<records::WaitingStep>(&outcome))
    return WorkerNeedsApproval{nlohmann::json{{"summary", std::move(waiting->summary)}}};
  return WorkerCompleted{nlohmann::json{{"summary", kWorkerProducedPlan}}};
}

}  // namespace

nlohmann::json default_task_result_schema() {
  // The empty schema for "result" accepts any JSON value, so a task may return whatever shape
  // suits it. The eight names here must agree with the "required" list below and with
  // requiredResult in delegation_assignment, which shows the worker the same shape.
  nlohmann::json properties = {{"summary", {{"type", "string"}}}, {"result", nlohmann::json::object()}};
  for (const char* list : {"artifacts", "evidence", "assumptions", "changedPaths", "verification", "unresolvedIssues"})
    properties[list] = {{"type", "array"}};
  return {{"type", "object"},
          {"required", {"summary", "result", "artifacts", "evidence", "assumptions", "changedPaths", "verification",
                        "unresolvedIssues"}},
          {"properties", std::move(properties)}};
}

nlohmann::json delegation_assignment(const DelegationTask& task, const std::vector<DelegationArtifact>& artifacts) {
  nlohmann::json inputs = nlohmann::json::array();
  // Artifacts are embedded in full as artifact_to_json renders them, in the order the task names
  // them.
  for (const auto& artifact : artifacts) inputs.push_back(artifact_to_json(artifact));
  nlohmann::json required = {{"summary", "short outcome"}, {"result", "structured task result"}};
  for (const char* list : {"artifacts", "evidence", "assumptions", "changedPaths", "verification", "unresolvedIssues"})
    required[list] = nlohmann::json::array();
  // Criteria are carried as stored, whatever JSON values they are.
  return {{"type", "delegation_assignment"},
          {"task", task.id},
          {"objective", task.objective},
          {"completionCriteria", nlohmann::json(task.completion_criteria)},
          {"inputArtifacts", std::move(inputs)},
          {"limits",
           {{"modelTurns", task.max_model_turns},
            {"toolCalls", task.max_tool_calls},
            {"tokens", task.max_tokens},
            {"timeoutSeconds", task.timeout_seconds},
            {"costMicros", task.max_cost_micros ? nlohmann::json(*task.max_cost_micros) : nlohmann::json(nullptr)}}},
          {"requiredResult", std::move(required)}};
}

std::vector<records::MessageRecord> select_worker_context_messages(const OrchestratorRun& parent,
                                                                   const DelegationTask& task) {
  if (task.context_policy == "all") return parent.history;
  if (task.context_policy == "none") return {};
  const auto& history = parent.history;
  // Any policy other than "all" and "none" ends up here and means the most recent turns.
  std::int64_t wanted = recent_turns(task);
  // Walks back from the newest message and counts only user messages without an agent name, as
  // those open a turn. With 2 wanted and u1 a1 u2 a2 u3 a3, u3 lowers the count to 1 and u2 to 0,
  // so the result is u2 a2 u3 a3. With fewer turns than wanted the loop runs out and the whole
  // history is returned.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "user" && !it->agent_name && --wanted == 0)
      return {std::next(it).base(), history.end()};
  }
  return history;
}

// Takes the parent by value because it is turned into the worker's run. Everything that reads
// `parent`, namely history, artifacts and session key, must come before that move. Errors returned
// by the steps below become WorkerFailed.
DelegationWorkerOutcome run_delegated_worker_task(OrchestratorRun parent, const DelegationTask& task) {
  const auto failed = [](std::string text) { return DelegationWorkerOutcome(WorkerFailed{std::move(text)}); };
  if (task.assigned_capability_id != kLocalWorkerCapability)
    return failed(fmt::format(fmt::runtime(kUnknownLocalWorker), task.assigned_capability_id));

  std::vector<records::MessageRecord> history;
  std::optional<journal::WorkerHistoryScope> scope;
  bool from_journal = false;
  // The journal is tried first. If it has no scope to give, the context is picked from the
  // parent's messages in memory; if it has one, `history` stays empty but for the assignment and
  // the scope travels in run.worker_scope. A read error fails the task instead of falling back.
  if (task.context_policy != "none" && parent.journal_db) {
    auto read = journal::journal_worker_scope(*parent.journal_db, orchestrator::run_session_key(parent),
                                              recent_turns(task), task.context_policy == "all");
    if (!read) return failed(std::move(read.error()));
    scope = std::move(*read);
    from_journal = scope.has_value();
  }
  if (!from_journal) history = select_worker_context_messages(parent, task);

  auto artifacts = input_artifacts(parent, task);
  if (!artifacts) return failed(std::move(artifacts.error()));
  auto created_at = utc_timestamp_now();
  if (!created_at) return failed(std::move(created_at.error()));
  // Appended after the context, so that the assignment is the last user message the worker reads.
  history.push_back(records::MessageRecord{.id = new_prefixed_id("delegation-assignment"),
                                           .role = "user",
                                           .kind = "user",
                                           .agent_name = std::nullopt,
                                           .content = delegation_assignment(task, *artifacts).dump(2),
                                           .created_at = std::move(*created_at),
                                           .attachments = {}});

  // Every field is the parent's unless the worker's run differs.
  OrchestratorRun run = std::move(parent);
  run.catalog = task_catalog(run, task);
  // Built from the task id, so task "t7" runs as "delegation:t7" and not under the parent's run
  // id.
  run.run_id = fmt::format("delegation:{}", task.id);
  run.mode = records::RunMode::ProcessNode;
  run.process_execution_id.reset();
  run.session_state = records::RunSessionState{};
  run.session_state.run_mode = records::RunMode::ProcessNode;
  run.history = std::move(history);
  run.worker_scope = std::move(scope);
  // Clamped while still signed: cast directly, a negative limit would become a huge unsigned one.
  // 0 gives 1 iteration and 500 gives 100.
  run.max_iterations = static_cast<std::uint64_t>(std::clamp<std::int64_t>(task.max_model_turns, 1, 100));
  // Counted from here, after the history and artifacts have been read, and held between one second
  // and one day. The steady clock keeps the limit unaffected by changes to the system time.
  run.deadline = std::chrono::steady_clock::now() +
                 std::chrono::seconds(std::clamp<std::int64_t>(task.timeout_seconds, 1, 86400));
  run.tool_call_limit = static_cast<std::uint64_t>(std::clamp<std::int64_t>(task.max_tool_calls, 1, 100000));
  // Only a lower bound applies; unlike turns, time and tool calls, tokens have no ceiling here.
  run.token_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(task.max_tokens, 1));
  run.run_config.load_from_start_ids = task.preloaded_capability_ids;
  run.output_schema = task.output_schema ? *task.output_schema : default_task_result_schema();
  run.persistent_artifacts_note.clear();
  run.context_inputs.reset();
  run.reply_rejected = false;
  run.builtin_call_id.reset();
  // Worker runs show no progress steps; what the parent's driver bound to
  // its own objects is not carried over.
  run.progress = nullptr;
  run.stream_senders.deltas = {};
  // Replaces the parent's resolver with one bound to this run, so grants are looked up for the
  // worker. It holds `run` by reference, so `run` must not be moved or outlived by the callable;
  // the loop below finishes before `run` goes out of scope.
  run.resolve_access = [&run](records::QueuedToolCall& call, const tools::ToolDescriptor& tool) {
    return process::resolve_call_access_with_board_grants(run, tool, call);
  };
  // Resolved ahead of the loop only to learn whether it works: the result is dropped, and a
  // failure ends the task before any model turn is spent.
  if (run.file_access_context) {
    if (auto access = file_access::resolve_process_node_access(*run.file_access_context); !access)
      return failed(std::move(access.error()));
  }
  auto outcome = orchestrator::run_orchestrator_loop(run);
  if (!outcome) return failed(std::move(outcome.error()));
  return outcome_of(std::move(*outcome));
}

}  // namespace morvane::delegation
