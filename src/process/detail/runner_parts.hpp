#pragma once

// The pieces of the process runner its files share: the run loop, one
// process node, one automatic gate, the run's events and its ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "process/node_executions.hpp"
#include "process/node_outcomes.hpp"
#include "process/process_runner.hpp"
#include "process/run_creation.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::process::detail {

inline constexpr const char* kLogTarget = "process";

// A launch whose run inherits these file access restrictions and, when
// given, runs every process node on that model endpoint; a quality trace
// goes into the checkpoint and marks the run's lines.
std::expected<ProcessRunDetail, std::string> launch_restricted_run(
    const ProcessRunner& runner, const RunEmit& emit, const records::StartProcessRunInput& input,
    const RunSeeds& seeds, std::vector<file_access::ProcessFileAccessEntry> restrictions,
    std::optional<std::string> model_override = std::nullopt, std::optional<ParentRunLink> parent = std::nullopt,
    std::optional<records::QualityTraceContext> quality_trace = std::nullopt);

// How a hidden thread is named once its run started: after the trimmed
// process title or, for a blank one, its id; or after the title as it is
// or, for a blank one, "Process thread"; or "Quality test: {title}" with the
// title as it is or, for a blank one, the thread's id.
enum class ThreadNaming { TrimmedTitleOrId, TitleOrPlaceholder, QualityTest };

// A hidden thread titled `first_title` while `launch` starts the run in it;
// removed again when the launch fails, then named. The thread's name (its id
// when the rename failed) and the run.
std::expected<std::pair<std::string, ProcessRunDetail>, std::string> launch_in_hidden_thread(
    const ProcessRunner& runner, ThreadNaming naming,
    const std::function<std::expected<ProcessRunDetail, std::string>(const std::string& thread_id)>& launch,
    std::string_view first_title = kProcessThreadTitle);

// The node with its model endpoint replaced by the installed endpoint the
// override names; unchanged without one.
std::expected<records::FlowNodeRecord, std::string> apply_model_endpoint_override(
    records::FlowNodeRecord node, const std::optional<std::string>& model_override,
    const std::vector<settings::ModelEndpointRecord>& endpoints);

enum class LoopEnd { Ended, Waiting, Cancelled };

// Runs nodes until the run ends, waits or is cancelled.
std::expected<LoopEnd, std::string> execute_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                        const std::string& run_id,
                                                        const async::CancellationToken& token);

using NodeOutcome = std::variant<NodeCompletion, records::ProcessNodeApprovalRecord>;

struct NodeAttempt {
  std::string run_id;
  records::FlowNodeRecord node;
  std::int64_t attempt = 1;
  std::optional<ActiveNodeExecution> active;
};

std::expected<NodeOutcome, std::string> execute_process_node(const ProcessRunner& runner, const RunEmit& emit,
                                                             NodeAttempt attempt,
                                                             const records::ProcessCheckpoint& checkpoint,
                                                             const std::vector<records::FlowNodeRecord>& nodes,
                                                             const settings::SettingsSnapshot& settings,
                                                             const async::CancellationToken& token);

// Stores the branch the model chose; the run's new summary.
std::expected<std::string, std::string> execute_decision_gate(const ProcessRunner& runner,
                                                              const settings::SettingsSnapshot& settings,
                                                              const ProcessRunExecutionRecord& run,
                                                              const records::FlowNodeRecord& node,
                                                              std::int64_t attempt,
                                                              const async::CancellationToken& token);

void emit_process_run_progress(const ProcessRunner& runner, const RunEmit& emit, const std::string& workspace_thread_id,
                               const std::string& run_id, const std::string& status, const std::string& action,
                               const std::optional<std::string>& error = std::nullopt);
void emit_process_outcome_event(const ProcessRunner& runner, const std::string& name,
                                const records::ProcessRunRecord& run, const std::optional<std::string>& error);
void record_process_run_trace(const ProcessRunner& runner, const std::string& code, const records::ProcessRunRecord& run,
                              const std::string& status, const std::optional<std::string>& error = std::nullopt);
// A node's trace event ("process.node.started", "…waiting", "…completed").
void publish_node_trace(const ProcessRunner& runner, const std::string& code, const std::string& run_id,
                        const std::string& thread_id, const records::FlowNodeRecord& node, const std::string& status);

std::expected<void, std::string> mark_process_run_completed(const ProcessRunner& runner, const RunEmit& emit,
                                                            records::ProcessRunRecord run, const std::string& summary);
// A run whose loop its token cut: a run a person cancelled reports its
// stored end; one still open reports nothing.
void report_cut_process_run(const ProcessRunner& runner, const RunEmit& emit, const std::string& run_id,
                            const std::string& workspace_thread_id);
std::expected<void, std::string> mark_process_run_failed(const ProcessRunner& runner, const RunEmit& emit,
                                                         const std::string& run_id,
                                                         const std::string& workspace_thread_id,
                                                         const std::string& error);

}  // namespace morvane::process::detail
