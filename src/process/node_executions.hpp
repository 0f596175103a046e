#pragma once

// The node runs of process nodes and the execution rows of their
// orchestrator runs: which attempt comes next, start or resume, progress
// steps, the end of the orchestrator run and the failure of a node.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "chat/run_config_storage.hpp"
#include "db/db_handle.hpp"
#include "records/checkpoint_records.hpp"
#include "records/run_session_state.hpp"

namespace morvane::process {

inline constexpr const char* kOpLoadActiveNode = "process.node.load_active";
inline constexpr const char* kOpDecisionNextAttempt = "process.decision.next_attempt";
inline constexpr const char* kOpStartNode = "process.node.start";
inline constexpr const char* kOpNodeProgress = "process.node.progress";
inline constexpr const char* kOpCompleteNode = "process.node.complete";
inline constexpr const char* kOpFailNode = "process.node.fail";

inline constexpr const char* kRunningNode = "Running {}";
inline constexpr const char* kResumingNode = "Resuming process node";
inline constexpr const char* kAttemptAbandoned = "A new attempt replaced this interrupted attempt.";
inline constexpr const char* kNodeNoLongerActive = "The process node execution is no longer active and cannot be resumed.";

// One execution of a process node run; `state` is present on a resume.
struct ActiveNodeExecution {
  std::string node_run_id;
  std::string execution_run_id;
  std::optional<records::RunSessionState> state;
  // The execution was cut by a kill or the program's close (its node run
  // still open, the start-up recovery ended the execution): it goes on in
  // its own journal session, whose open calls are settled first.
  bool cut = false;
};

struct ActiveNodeLookup {
  std::int64_t attempt = 1;  // of the active node run, else the next one
  std::optional<ActiveNodeExecution> active;
};

struct NodeStartInput {
  std::string run_id;
  std::string node_id;
  std::string node_label;
  std::string node_started_at;
  std::string execution_started_at;
  chat::NormalizedRunConfig run_config;
  std::optional<ActiveNodeExecution> resume;
  std::optional<std::string> input_json;
  std::int64_t attempt = 1;
};

enum class NodeProgressPhase { Started, Finished };

struct NodeProgressEvent {
  NodeProgressPhase phase = NodeProgressPhase::Started;
  std::string step_key;
  chat::StepFields step;
};

// Step key to the id of the step row written for it.
using NodeStepMap = std::map<std::string, std::string>;

struct NodeRunMessage {
  std::optional<std::string> id;
  std::string role;
  std::optional<std::string> agent_name;
  std::string content;
  std::string created_at;
};


struct NodeCompletionInput {
  std::string run_id;  // correlation only
  std::string execution_run_id;
  std::string status;
  std::string summary;
  std::optional<std::string> finished_at;
  std::optional<std::string> state_json;
  std::vector<NodeRunMessage> messages;
  std::vector<records::RuntimeArtifact> artifacts;
  std::string node_run_id;
  std::optional<chat::NewPendingApproval> pending_approval;
};

// A node run and its execution run both "running", not superseded, resumes
// with its stored state; so does a node run still "running" whose
// execution the start-up recovery failed (cut); otherwise the next attempt
// starts afresh.
std::expected<ActiveNodeLookup, std::string> load_active_node(const db::DbHandle& db, const std::string& run_id,
                                                              const std::string& node_id);
std::expected<std::int64_t, std::string> next_decision_attempt(const db::DbHandle& db, const std::string& run_id,
                                                               const std::string& node_id);

// New rows "pnr"/"orun", or the resume of an execution still active in a
// running run (kNodeNoLongerActive otherwise).
std::expected<ActiveNodeExecution, std::string> start_node(const db::DbHandle& db, NodeStartInput input);

// "started" always writes a new step; "finished" updates the key's step or writes one.
std::expected<NodeStepMap, std::string> record_node_progress(const db::DbHandle& db,
                                                             const std::string& execution_run_id, NodeStepMap steps,
                                                             NodeProgressEvent event);

// The progress writer of one node execution; its map travels into each write
// and comes back only when the write succeeds.
struct NodeProgressSink {
  NodeStepMap steps;
  std::string execution_run_id;
  db::DbHandle db;
};

// After a failed write the sink holds an empty map: a later finish of a step
// started before writes a new step.
std::expected<void, std::string> persist_process_node_progress(NodeProgressSink& sink, NodeProgressEvent event);

// False, writing nothing, when the execution run is neither running nor waiting.
// A pending approval parks the running node run in "waiting_capability_approval".
std::expected<bool, std::string> complete_node_execution(const db::DbHandle& db, NodeCompletionInput input);

// The open node run and its execution run become "failed" with the text; an
// execution run that completed under a node whose result was refused too.
std::expected<void, std::string> fail_node(const db::DbHandle& db, const std::string& run_id,
                                           const std::string& node_run_id, const std::string& execution_run_id,
                                           const std::string& error);

}  // namespace morvane::process
