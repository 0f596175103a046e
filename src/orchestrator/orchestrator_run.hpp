#pragma once

// The in-memory context of one agent run, lent by its driver (chat run,
// process-node run, delegated worker) to every stage of the loop, and the
// outcomes of one iteration.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_run_records.hpp"
#include "chat/context_inputs.hpp"
#include "chat/run_config_storage.hpp"
#include "db/db_handle.hpp"
#include "events/event_hub.hpp"
#include "journal/context_reads.hpp"
#include "journal/session_key.hpp"
#include "orchestrator/progress_rider.hpp"
#include "records/message_record.hpp"
#include "records/model_action.hpp"
#include "records/process/quality_trace.hpp"
#include "records/run_outcome.hpp"
#include "records/run_session_state.hpp"
#include "file_access/file_access_context.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/service/model_service.hpp"
#include "model/stream/stream_delta.hpp"
#include "settings/settings_snapshot.hpp"
#include "tools/action_normalization.hpp"
#include "tools/builtin_dispatch.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/shared_tool_executor.hpp"
#include "tools/tool_descriptor.hpp"
#include "tools/tool_runtimes.hpp"
#include "utils/async/cancellation_token.hpp"
#include "workspace/message_attachment_service.hpp"
#include "orchestrator/executors/skill_source.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::journal {
struct TurnReads;
}

namespace morvane::orchestrator {

using records::RunMode;

// The workspace root of a run and the file access of its workspace tools.
using WorkspaceAccess = workspace::MessageAttachmentService;

// One progress step as the engine writes it; the sinks store each field in
// the execution_steps column of the same name.
using ProgressStep = chat::StepFields;

enum class ProgressPhase { Started, Completed };

struct ProgressStepUpdate {
  ProgressPhase phase = ProgressPhase::Started;
  std::string step_key;
  ProgressStep step;
};

// The driver's progress sink: the chat run's step writer, the process node's
// persister; empty in worker tasks, which show no steps.
using ProgressSink = std::function<std::expected<void, std::string>(const ProgressStepUpdate&)>;

// The driver's sink for steps that go with a journal write; empty: steps go
// to `ProgressSink` alone.
using ProgressRiderSink = std::function<std::expected<ProgressRider, std::string>(const ProgressStepUpdate&)>;

struct OrchestratorRun;

// A built-in tool call (kinds internal and system), run by the dispatcher
// the application wires in: the tool's result object or its error text.
using BuiltinToolHandler = std::function<std::expected<nlohmann::json, std::string>(
    OrchestratorRun& run, const tools::ToolDescriptor& descriptor, const nlohmann::json& arguments)>;

// The model action of one iteration: the model turn in a wired run, a
// scripted fake in tests.
using ModelActionRequester =
    std::function<std::expected<records::ModelAction, std::string>(OrchestratorRun&, std::string_view instructions)>;

// Sends one named front-end event with its payload as JSON text; the shell's text on failure.
using FrontendEmit =
    std::function<std::expected<void, std::string>(std::string_view event, std::string_view payload_json)>;

namespace turn {
struct ToolRuntime;
}

// The process tools, bound by the owner of the run, which keeps the registry
// their runs start in: (database, the application's front end (empty: no
// application), the calling run's tool services, tool id, arguments).
using ProcessToolDispatch = std::function<std::expected<nlohmann::json, std::string>(
    const db::DbHandle& db, const FrontendEmit& app, const turn::ToolRuntime& tools, std::string_view tool_id,
    nlohmann::json arguments)>;

// The trigger tools, bound by the owner of the run to its application:
// (database, the run's front end (empty: none watches), tool id, arguments).
using TriggerToolDispatch = std::function<std::expected<nlohmann::json, std::string>(
    const db::DbHandle& db, const FrontendEmit& app, std::string_view tool_id, nlohmann::json arguments)>;
// The delegation tools, bound by the owner of the run, which hands their plan
// runners its task supervisor: (the calling run, tool id, tool name, arguments).
using DelegationToolDispatch = std::function<tools::BuiltinHandlerResult(
    OrchestratorRun& run, std::string_view tool_id, std::string_view tool_name, nlohmann::json arguments)>;

// The services that tool execution reaches.
struct ToolServices {
  tools::McpRuntimeHandle mcp;
  tools::A2aRuntimeHandle a2a;
  // The stored MCP servers and remote agents; an empty list function: none.
  tools::ConnectionLists connections;
  // The built-in families the internal tool connections offer.
  std::optional<tools::BuiltinToolSources> builtins;
  std::shared_ptr<const SkillSource> skills;  // none: skills are unavailable
  std::optional<db::DbHandle> storage;
  std::optional<events::EventHub> event_hub;
  async::Runtime* runtime = nullptr;  // parallel batches; sequential without it
  BuiltinToolHandler builtin;
  // The tools that reach outside services through a connection, bound by
  // the owner of the run; empty: they answer as not implemented.
  std::function<std::expected<nlohmann::json, std::string>(std::string_view tool_id, const nlohmann::json& arguments,
                                                           const async::CancellationToken& cancel)>
      connected;
  ProcessToolDispatch processes;  // empty: no run can be started from a tool
  TriggerToolDispatch triggers;   // empty: the trigger tools answer as not implemented
  DelegationToolDispatch delegation;  // empty: delegation answers unavailable
};

// The handles a model turn is sent with.
struct ModelRuntime {
  std::optional<model::ModelService> service;
  std::optional<model::ModelEndpointSnapshot> endpoint;
};

// Where the turn's stream deltas and events go.
struct StreamSenders {
  model::StreamDeltaTarget deltas;
  std::optional<events::EventHub> frontend;
  FrontendEmit emit_frontend;  // empty: no front end watches the run
};

// What the environment document of a turn tells the model besides the run state.
struct RunEnvironment {
  std::vector<std::string> permissions;
  std::vector<std::string> destructive_permissions;
  // None: the run carries no capability lists.
  std::optional<std::vector<std::string>> capability_availability;
};

// The journal's view of a catalog's tools in one mode, kept for the calls
// after the first; copies of a run share it.
struct JournalToolMemo;
std::shared_ptr<JournalToolMemo> new_journal_tool_memo();

struct OrchestratorRun {
  // Identity and mode.
  std::string run_id;
  std::optional<std::string> process_run_id;
  std::optional<std::string> process_execution_id;
  std::optional<std::string> conversation_id;
  RunMode mode = RunMode::Chat;

  // Counters, limits and stop conditions.
  records::RunSessionState session_state;
  std::uint64_t max_iterations = 20;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  async::CancellationToken cancellation;
  std::optional<std::uint64_t> tool_call_limit;
  std::optional<std::uint64_t> token_limit;
  // Set by a model turn whose reply could not be read (its feedback is in
  // the journal): the loop treats the error as the model's to repair.
  bool reply_rejected = false;
  // Set by a driver that writes the turn's end mark in its own next write,
  // the one that stores the run's result: a turn that ends leaves
  // `turn_end_due` for it instead of a write of its own.
  bool turn_end_rides = false;
  bool turn_end_due = false;
  // The call the built-in tool handler runs now.
  std::optional<std::string> builtin_call_id;
  // The action's plan while it waits to be written with the first start,
  // so that one flush carries both before the first effect.
  std::vector<records::QueuedToolCall> unwritten_plan;

  // Material of the run.
  tools::SharedCapabilityCatalog catalog;
  chat::NormalizedRunConfig run_config;
  std::vector<records::MessageRecord> history;
  std::string persistent_artifacts_note;
  std::optional<nlohmann::json> output_schema;
  std::optional<chat::ChatContextInputs> context_inputs;
  std::shared_ptr<const settings::SettingsSnapshot> settings_snapshot;
  std::optional<file_access::FileAccessContext> file_access_context;
  std::optional<WorkspaceAccess> workspace_access;
  std::optional<journal::WorkerHistoryScope> worker_scope;
  RunEnvironment environment;
  // Set for the runs of a quality test: their model actions write quality lines.
  std::optional<records::QualityTraceContext> quality_trace;
  std::shared_ptr<JournalToolMemo> journal_tool_memo = new_journal_tool_memo();
  // The session as the turn's instructions read it, held for its admission
  // within the same iteration (see turn/held_turn_reads.hpp).
  std::shared_ptr<journal::TurnReads> turn_reads;

  // Service handles.
  ModelRuntime model_runtime;
  std::optional<db::DbHandle> journal_db;
  StreamSenders stream_senders;
  ToolServices tool_services;
  ProgressSink progress;
  ProgressRiderSink progress_rider;
  ModelActionRequester request_model_action;
  // Decides which calls touch local files and wait for the user; empty: none.
  tools::ToolCallAccessResolver resolve_access;
};

// What one iteration's apply stage (or a corrective turn) produced.
struct StructuredOutputStep {
  nlohmann::json value;
};
struct FeedbackStep {
  std::string note;
};
struct WaitingStep {
  std::string summary;
};
struct FinalAnswerStep {
  std::string text;
};
struct PlanStep {
  std::string markdown;
};
using TurnStep = std::variant<StructuredOutputStep, FeedbackStep, WaitingStep, FinalAnswerStep, PlanStep>;

// How an iteration ended; each carries the session state at its end.
using LoopStep = records::LoopStep;

// The journal's view of the run.
journal::JournalRun journal_run_of(const OrchestratorRun& run);
// The family a tool id belongs to: "internal.web" for "internal.web.fetch",
// "mcp:{server}" for that server's tools.
std::string tool_family_id(std::string_view tool_id);
// The same view with the run's model behind the journal's condenser, so that
// history compaction and long results can be condensed; the calls and tokens
// it spends are counted in the run's session state.
journal::JournalRun journal_run_of(OrchestratorRun& run);

}  // namespace morvane::orchestrator
