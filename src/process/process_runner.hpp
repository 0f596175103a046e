#pragma once

// The process runner: launches runs of published processes and executes
// each on a thread of its own, walking the board from node to node; the
// operations that take a waiting or interrupted run up again, and those that
// end one. Every operation blocks: call it from the blocking pool.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/chat_run_records.hpp"
#include "connections/internal_tool_service.hpp"
#include "db/db_handle.hpp"
#include "events/progress_publisher.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "process/process_run_records.hpp"
#include "records/message_record.hpp"
#include "records/process/process_inputs.hpp"
#include "records/process/quality_trace.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/settings_repository.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::orchestrator::turn {
struct ToolRuntime;
}

namespace morvane::process {

inline constexpr const char* kProgressEventName = "process-run-progress";
inline constexpr const char* kProcessCompleted = "Process completed";
inline constexpr const char* kProcessRunFailed = "Process run failed";
inline constexpr const char* kNodeNotInSnapshot = "Process node '{}' was not found in snapshot";
inline constexpr const char* kUnsupportedNodeType = "Unsupported process node type '{}'";
inline constexpr const char* kProcessNodeFailed = "Process node '{}' failed: {}";
inline constexpr const char* kDecisionNodeFailed = "Decision node '{}' failed: {}";
inline constexpr const char* kSubProcessNestingLimit =
    "Sub-process node '{}' exceeds the nesting limit of 8 process runs.";
inline constexpr std::size_t kMaxProcessNesting = 8;
// Runs started, at any depth, under one run that no run started; over the
// tree's whole life, so that runs ending cannot make room for a storm.
inline constexpr std::size_t kMaxProcessTreeRuns = 64;
inline constexpr const char* kSubProcessTreeLimit =
    "Sub-process node '{}' exceeds the limit of 64 process runs started from one run.";
inline constexpr const char* kRunToolTreeLimit =
    "internal.processes.run exceeds the limit of 64 process runs started from one run.";
inline constexpr const char* kRunToolNestingLimit = "internal.processes.run exceeds the nesting limit of 8 process runs.";
inline constexpr const char* kRestartTreeLimit =
    "A restart of process run '{}' exceeds the limit of 64 process runs started from one run.";
inline constexpr const char* kRestartNestingLimit =
    "A restart of process run '{}' exceeds the nesting limit of 8 process runs.";
inline constexpr const char* kProcessThreadTitle = "Process thread";
inline constexpr const char* kQualityNodeThreadTitle = "Quality node test";
inline constexpr const char* kQualityThreadTitle = "Quality test: ";
inline constexpr const char* kRunnerCannotStart = "The process runner cannot start runs.";
inline constexpr const char* kRunnerClosing = "The application is shutting down.";
inline constexpr const char* kRunnerWithoutTools = "The process runner has no tool runtime.";
inline constexpr const char* kQualityProcessPanicked = "Quality process execution panicked: {}";
inline constexpr const char* kQualityNodePanicked = "Quality node execution panicked: {}";
inline constexpr const char* kEndpointNotInstalled = "Enterprise model endpoint '{}' is not installed locally.";
inline constexpr const char* kSelectedGateMismatch = "The selected gate does not match the active waiting gate";
inline constexpr const char* kSelectedBranchInvalid = "The selected branch is not valid for this gate";

// A run's hold on its cancellation token; the run stays registered while a
// copy of `hold` lives.
struct RunRegistration {
  async::CancellationToken token;
  std::shared_ptr<void> hold;
};

// What the runner needs of the application, bound where the state is built.
struct ProcessRunHooks {
  // Registers the run under a new token, cancelling an older one of the id.
  std::function<std::expected<RunRegistration, std::string>(const std::string& run_id)> register_run;
  // Cancels the token registered under the id, if any.
  std::function<void(const std::string& run_id)> cancel_run;
  // Starts the body on a thread of its own; false (the body dropped) once closing.
  std::function<bool(const std::string& key, std::function<void()> body)> start_thread;
  // The trigger tools of the nodes' runs; empty: they answer as not implemented.
  orchestrator::TriggerToolDispatch trigger_tools;
  // The delegation tools of the nodes' runs; empty: none.
  orchestrator::DelegationToolDispatch delegation;
  // Told once a run has completed or failed; returns at once.
  std::function<void(const std::string& run_id)> run_ended;
};

// Built once at start-up and shared by every command.
struct ProcessRunner {
  db::DbHandle db;
  settings::SettingsRepository settings;
  events::ProgressPublisher progress;
  // The services of the nodes' tool calls (the file access context among
  // them) and the model service of the nodes and the gates.
  std::shared_ptr<const orchestrator::turn::ToolRuntime> tools;
  std::optional<connections::InternalToolService> internal_tools;
  ProcessRunHooks hooks;
};

// The front end's events of one run; empty: no front end watches.
using RunEmit = orchestrator::FrontendEmit;

struct RunSeeds {
  std::vector<records::MessageRecord> messages;
  std::vector<chat::ConversationArtifactRow> artifacts;
};

// `parent`: the run this one is started from, which counts it in its tree.
std::expected<ProcessRunDetail, std::string> launch_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                                const records::StartProcessRunInput& input,
                                                                const RunSeeds& seeds,
                                                                std::optional<ParentRunLink> parent = std::nullopt);
// Hands the run's execution to a thread of its own and returns. The task of
// a run with a quality trace catches a failure escaping the run loop and
// fails the run with it.
std::expected<void, std::string> spawn_process_run(
    const ProcessRunner& runner, const RunEmit& emit, const std::string& run_id,
    const std::string& workspace_thread_id,
    const std::optional<records::QualityTraceContext>& quality_trace = std::nullopt);

std::expected<ProcessRunDetail, std::string> apply_manual_gate_resolution(
    const ProcessRunner& runner, const RunEmit& emit, const records::ResolveManualGateInput& input);
std::expected<ProcessRunDetail, std::string> resume_interrupted_process_run(const ProcessRunner& runner,
                                                                            const RunEmit& emit,
                                                                            const std::string& run_id);
// A new run of the current version with the old run's start inputs.
std::expected<ProcessRunDetail, std::string> relaunch_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                                  const std::string& run_id);
std::expected<ProcessRunDetail, std::string> mark_process_run_cancelled(const ProcessRunner& runner,
                                                                        const std::string& run_id);
std::expected<ProcessRunDetail, std::string> accept_process_approval(const ProcessRunner& runner,
                                                                     const RunEmit& emit, const std::string& run_id,
                                                                     const std::optional<std::string>& decision,
                                                                     bool continue_flag);
std::expected<ProcessRunDetail, std::string> reject_process_approval(const ProcessRunner& runner,
                                                                     const RunEmit& emit, const std::string& run_id);

struct ProcessRunFromThread {
  std::string thread_id;
  ProcessRunDetail run_state;
};

inline auto json_record(json::Of<ProcessRunFromThread>) {
  using R = ProcessRunFromThread;
  return json::record<R>("ProcessRunFromThreadResult", json::field(&R::thread_id, "threadId"),
                         json::field(&R::run_state, "runState"));
}

// The configured endpoint the reference names: by id, by the organization
// resource it came from, or as "enterprise-model-{reference}".
std::expected<std::string, std::string> resolve_installed_model_endpoint_id(
    const std::string& reference, const std::vector<settings::ModelEndpointRecord>& endpoints);

// A whole run in a hidden thread of its own, named after the process; with
// an endpoint resource every process node runs on that endpoint.
std::expected<ProcessRunDetail, std::string> start_detached_process_run(
    const ProcessRunner& runner, const RunEmit& emit, const records::StartDetachedProcessRunInput& input);

// A hidden thread for the run, seeded from the source thread, named after
// the process; the source thread notes the start.
std::expected<ProcessRunFromThread, std::string> start_process_run_from_thread(
    const ProcessRunner& runner, const RunEmit& emit, const records::StartProcessRunFromThreadInput& input);

}  // namespace morvane::process
