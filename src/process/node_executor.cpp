/*
 * Runs one attempt of a process node through the orchestrator loop and turns the result into a
 * completion or a request for approval. execute_process_node builds a NodeExecution, whose run()
 * prepares tools, prompt, schema and filters and then calls start_node to create or resume the
 * rows. after_start picks the model endpoint, lets run_loop drive the model, stores the result
 * with complete_node_execution and then checks the declared outputs. Errors before start_node are
 * simply returned; later ones come back to run(), which also calls fail_node unless the token is
 * cancelled.
 */
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connections/connected_tool_executor.hpp"
#include "file_access/local_files/read_digest_cache.hpp"
#include "journal/call_cancellation.hpp"
#include "journal/session_key.hpp"
#include "orchestrator/engine/run_filters.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "orchestrator/engine/run_result.hpp"
#include "orchestrator/engine/turn_end.hpp"
#include "orchestrator/turn/model_turn.hpp"
#include "orchestrator/turn/node_tool_catalog.hpp"
#include "orchestrator/turn/progress_steps.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/board_checks.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/node_prompt_inputs.hpp"
#include "process/process_board_grants.hpp"
#include "process/process_tools.hpp"
#include "process/structured_output.hpp"
#include "records/conversation_runtime_state.hpp"
#include "records/process/quality_trace.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process::detail {
namespace {

// These templates are plain pointers passed through fmt::runtime, so their placeholders are not
// checked when compiling. This one needs two arguments, label then reason; too few arguments would
// throw at run time.
inline constexpr const char* kNodeFilterFailed = "Process node '{}': {}";
inline constexpr const char* kEndpointGone = "Selected process node model endpoint '{}' no longer exists.";
inline constexpr const char* kEndpointDisabled = "Selected process node model endpoint '{}' is disabled.";
inline constexpr const char* kApprovalWithoutState = "Process node approval pause was missing orchestrator session state.";
inline constexpr const char* kOutputMissing = "Structured process output was missing from the orchestrator result.";
// Limits only the summary in the log lines; the raw response that leaves after_start keeps its
// full length.
inline constexpr std::size_t kSummaryLimit = 120;
// Limits the prompt and the answer shown as progress details. The summary of a pending approval is
// shown without this cut.
inline constexpr std::size_t kStepDetailLimit = 160;
inline constexpr const char* kNoMessagesDetail = "No conversation messages were available.";

// Works on its own copy of the snapshot, so the choice of one node does not change the settings of
// the others. A missing or blank id keeps the endpoint that is already active.
std::expected<settings::SettingsSnapshot, std::string> select_node_model_settings(
    settings::SettingsSnapshot snapshot, const std::optional<std::string>& endpoint_id) {
  const std::string id = endpoint_id ? std::string(trim_unicode_whitespace(*endpoint_id)) : std::string();
  if (id.empty()) return snapshot;
  for (const auto& endpoint : snapshot.model_endpoints) {
    if (endpoint.id != id) continue;
    // A disabled endpoint is an error and not a reason to fall back to the active one, so the node
    // does not run on a model it was not set to use. The message uses the endpoint's name; the one
    // for a missing endpoint can only give the id.
    if (!endpoint.enabled) return std::unexpected(fmt::format(fmt::runtime(kEndpointDisabled), endpoint.name));
    snapshot.active_model_endpoint_id = id;
    return snapshot;
  }
  return std::unexpected(fmt::format(fmt::runtime(kEndpointGone), id));
}

orchestrator::RunConfig node_run_config(const records::ProcessNodeSettingsRecord& settings) {
  auto filter = [](const records::AgentConfigRecord& config) {
    return orchestrator::RunFilterConfig{.mode = config.mode, .ids = config.items};
  };
  // Only a whitelist names the ids to load from the start; under another mode the items are left
  // to the filter alone. With whitelists [a, b] for mcp_config and [c] for a2a_config the list
  // becomes [a, b, c]; if only a2a_config is a whitelist it is [c]. Skills add nothing here.
  std::vector<std::string> preload;
  if (settings.mcp_config.mode == "whitelist")
    preload.insert(preload.end(), settings.mcp_config.items.begin(), settings.mcp_config.items.end());
  if (settings.a2a_config.mode == "whitelist")
    preload.insert(preload.end(), settings.a2a_config.items.begin(), settings.a2a_config.items.end());
  return orchestrator::RunConfig{.mcp_filter = filter(settings.mcp_config),
                                 .a2a_filter = filter(settings.a2a_config),
                                 .skill_filter = filter(settings.skill_config),
                                 .streaming_enabled = true,
                                 .load_from_start_ids = std::move(preload),
                                 .auto_allow_write_ids = settings.auto_allow_write_ids,
                                 .auto_allow_destructive_ids = settings.auto_allow_destructive_ids};
}

// Builds the single user message that states the node's task. The sections follow the settings:
// description, configured files, context rule, then how to finish. A blank description is replaced
// by the label, so the section is not left empty.
std::expected<std::string, std::string> prompt_text(const records::FlowNodeRecord& node,
                                                    const records::ProcessNodeSettingsRecord& settings,
                                                    const nlohmann::json& context) {
  const std::string_view description = trim_unicode_whitespace(settings.description);
  std::string text = fmt::format("Execute the process node '{}'.\n\nDescription:\n{}\n", node.label,
                                 description.empty() ? std::string_view(node.label) : description);
  if (settings.file_access) {
    auto entries = morvane::json::to_json_string(settings.file_access->entries);
    if (!entries) return std::unexpected(std::move(entries.error()));
    text += fmt::format("\nConfigured local files and folders (native permissions are enforced):\n{}\n", *entries);
  }
  // Only the Inputs mode writes the context into the prompt. In All mode the earlier messages
  // travel as history from history_of and the artifacts as a note from artifacts_of, so repeating
  // them here would send them twice.
  switch (settings.context_mode) {
    case records::ProcessContextMode::None:
      text += "\nDo not assume any previous node context. Use only this node description and instructions.\n";
      break;
    case records::ProcessContextMode::All:
      text += "\nYou may use the full accumulated process context carried forward from earlier nodes.\n";
      break;
    case records::ProcessContextMode::Inputs:
      text += fmt::format("\nUse only these explicit inputs as previous context:\n{}\n", context.dump(2));
      break;
  }
  // This test must agree with the one in run() that builds the schema: declared outputs bring both
  // the final_response instruction and a schema, no outputs bring neither.
  if (!settings.outputs.empty()) {
    text +=
        "\nOnce the node work is complete, call the `final_response` system tool with the final structured output "
        "object.\nThe tool arguments must match the declared structured outputs exactly. If tool calling is "
        "unavailable, return only raw JSON matching the declared output object and no extra prose.\n";
  } else {
    text += "\nOnce the node work is complete, return a plain assistant response summarizing the completed node "
            "result.\n";
  }
  return text;
}

// Gives the text kept as the raw response. Structured output wins and is wrapped with its type;
// otherwise the newest assistant message is used, found by searching from the back. With neither,
// the text is empty.
std::string response_text(const orchestrator::RunResult& result) {
  if (result.structured_output)
    return nlohmann::json{{"type", "final_output"}, {"output", *result.structured_output}}.dump(2);
  for (auto it = result.messages.rbegin(); it != result.messages.rend(); ++it)
    if (it->role == "assistant") return it->content;
  return {};
}

// State of one attempt. It owns the attempt data and a token, but keeps references to the runner,
// emitter, checkpoint, nodes and settings, which must therefore outlive the call to run().
class NodeExecution {
 public:
  NodeExecution(const ProcessRunner& runner, const RunEmit& emit, NodeAttempt attempt,
                const records::ProcessCheckpoint& checkpoint, const std::vector<records::FlowNodeRecord>& nodes,
                const settings::SettingsSnapshot& settings, const async::CancellationToken& token)
      : runner_(runner),
        emit_(emit),
        a_(std::move(attempt)),
        checkpoint_(checkpoint),
        nodes_(nodes),
        settings_(settings),
        token_(token) {}

  // Everything that can fail without a database row is done before start_node, so a fresh attempt
  // with bad settings, filters or schema leaves no node run behind. After start_node, errors are
  // collected in `outcome` so that one place can close the rows.
  std::expected<NodeOutcome, std::string> run() {
    // Taken first because it becomes the start of the node run. The execution gets its own later
    // time just before start_node, so the preparation in between counts towards the node and not
    // the execution.
    auto started_at = utc_timestamp_now();
    if (!started_at) return std::unexpected(std::move(started_at.error()));
    log_line(kLogTarget, fmt::format("{} node_type=process attempt={} phase=process_node_execution_start",
                                     ids(), a_.attempt));
    trace("process_node_execution_start",
          fmt::format("run_id={} node_id={} attempt={}", a_.run_id, a_.node.id, a_.attempt));
    if (!a_.node.process_settings)
      return std::unexpected(fmt::format(fmt::runtime(kProcessNodeMissingSettings), a_.node.id));
    const auto& settings = *a_.node.process_settings;
    if (!runner_.tools) return std::unexpected(std::string(kRunnerWithoutTools));
    // Restrictions carried in the checkpoint are applied to the runner's tools first, and the
    // node's own entries are then resolved against that result.
    auto inherited = orchestrator::turn::node_file_access_context_for_entries(
        *runner_.tools, checkpoint_.inherited_file_restrictions);
    // Stays empty when the node has no file settings, which is passed on as something different
    // from a present but empty list of entries.
    std::optional<std::vector<file_access::ProcessFileAccessEntry>> own;
    if (settings.file_access) own = settings.file_access->entries;
    auto tools = orchestrator::turn::node_file_access_context(inherited, own);
    if (!tools) return std::unexpected(std::move(tools.error()));

    auto context = build_node_prompt_inputs(settings.context_mode, settings.inputs, checkpoint_, nodes_);
    if (!context) return std::unexpected(std::move(context.error()));
    log_line(kLogTarget, fmt::format("{} attempt={} phase=process_node_context source={} input_refs={} "
                                     "checkpoint_messages={} checkpoint_artifacts={}",
                                     ids(), a_.attempt, morvane::json::enum_text(settings.context_mode),
                                     settings.inputs.size(), checkpoint_.messages.size(),
                                     checkpoint_.artifacts.size()));
    auto history = history_of(settings.context_mode);
    auto prompt = prompt_text(a_.node, settings, *context);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // The id given here is temporary. The final one contains the execution run id, which is known
    // only after start_node, and is set on history.back() below; the prompt must therefore remain
    // the last message until then.
    history.push_back(records::MessageRecord{.id = new_prefixed_id("pmsg"), .role = "user", .kind = "user",
                                             .agent_name = std::nullopt, .content = std::move(*prompt),
                                             .created_at = *now, .attachments = {}});
    // Stays empty for a node without declared outputs, which then answers in plain text.
    std::optional<nlohmann::json> schema;
    if (!settings.outputs.empty()) {
      auto built = build_node_output_schema(settings.outputs);
      if (!built) return std::unexpected(std::move(built.error()));
      schema = std::move(*built);
    }
    log_line(kLogTarget, fmt::format("{} attempt={} phase=process_node_schema structured_output={}", ids(),
                                     a_.attempt, schema.has_value()));
    // The normalized form is used from here on: for the preview, for the row written by start_node
    // and for the run itself, so all three see the same filters.
    auto config = orchestrator::normalize_run_filters(node_run_config(settings));
    if (!config) return std::unexpected(fmt::format(fmt::runtime(kNodeFilterFailed), a_.node.label, config.error()));
    trace("tool_catalog_preview_start", fmt::format("run_id={}", a_.run_id));
    const auto preview_started = std::chrono::steady_clock::now();
    // The preview is logged and counted but not passed on; run_loop builds the catalog that the
    // model gets, with the settings snapshot in place of the nullptr used here. A failure at this
    // point still ends the attempt before any row is written.
    auto preview = orchestrator::turn::build_node_tool_catalog(
        orchestrator::turn::run_catalog_inputs(*tools, *config, nullptr), *config);
    if (!preview) return std::unexpected(std::move(preview.error()));
    trace("tool_catalog_preview_complete", fmt::format("run_id={} duration_ms={} tools={}", a_.run_id,
                                                       elapsed_ms(preview_started), preview->size()));
    log_line(kLogTarget, fmt::format("{}", fmt::join(*preview, ", ")));
    // Goes to start_node, which keeps an input already stored on a resumed node run, and later
    // into the approval record if the node pauses.
    const std::string input_json = context->dump(2);
    auto execution_started_at = utc_timestamp_now();
    if (!execution_started_at) return std::unexpected(std::move(execution_started_at.error()));
    // With an active execution, start_node resumes it and leaves the label, times, config and
    // attempt number given here unused; without one, it inserts new rows from them.
    auto execution = start_node(runner_.db, NodeStartInput{.run_id = a_.run_id,
                                                           .node_id = a_.node.id,
                                                           .node_label = a_.node.label,
                                                           .node_started_at = *started_at,
                                                           .execution_started_at = *execution_started_at,
                                                           .run_config = *config,
                                                           .resume = a_.active,
                                                           .input_json = input_json,
                                                           .attempt = a_.attempt});
    if (!execution) return std::unexpected(std::move(execution.error()));
    trace("execution_rows_persisted", fmt::format("run_id={} node_run_id={} execution_run_id={}", a_.run_id,
                                                  execution->node_run_id, execution->execution_run_id));
    // The prompt is one message of the execution's session: a resumed
    // execution finds it there and does not ask the model a second time.
    history.back().id = fmt::format("pmsg-{}", execution->execution_run_id);
    // From here the node run exists: a failure closes it rather than leaving
    // it running. A node cut by the run's token stays open: Cancel has closed
    // it already, and one cut by the program's close is continued later.
    std::expected<NodeOutcome, std::string> outcome = std::unexpected(std::string());
    // Must finish before the loop continues the session, because calls left open by the cut would
    // otherwise still be unsettled when the model is asked again.
    if (auto settled = settle_cut_calls(*execution); !settled) {
      outcome = std::unexpected(std::move(settled.error()));
    } else {
      outcome = after_start(*execution, std::move(*tools), *config, std::move(history), std::move(schema), *context,
                            input_json);
    }
    // The result of fail_node is dropped on purpose: the caller should learn why the node failed,
    // even if recording that failure did not work either.
    if (!outcome && !token_.is_cancelled())
      (void)fail_node(runner_.db, a_.run_id, execution->node_run_id, execution->execution_run_id, outcome.error());
    return outcome;
  }

 private:
  void trace(std::string_view phase, std::string detail) const {
    records::log_quality_trace(checkpoint_.quality_trace, phase, std::move(detail));
  }

  // Uses the steady clock, so a change of the system time cannot bend a duration. The cast drops
  // fractions: 1999 microseconds give 1 ms.
  static std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  }

  std::string ids() const {
    return fmt::format("run_id={} node_id={} node_label={}", a_.run_id, a_.node.id, a_.node.label);
  }

  // A call cut with the execution is shown to the model as interrupted, one
  // never started as not executed; none of them runs again.
  std::expected<void, std::string> settle_cut_calls(const ActiveNodeExecution& execution) const {
    if (!execution.cut) return {};
    // Mode and run id are the same two values that run_loop puts on the OrchestratorRun. Keep them
    // in step, or the calls of a different session would be settled.
    journal::JournalRun session{.mode = records::RunMode::ProcessNode, .run_id = execution.execution_run_id};
    return journal::journal_settle_calls(runner_.db, journal::journal_session_key(session));
  }

  // Carries earlier messages over only in All mode; in the others the prompt added by run() is the
  // whole history. Ids are numbered from the position, starting with runtime-msg-1, so the same
  // checkpoint gives the same ids on a resume.
  std::vector<records::MessageRecord> history_of(records::ProcessContextMode mode) const {
    std::vector<records::MessageRecord> history;
    if (mode != records::ProcessContextMode::All) return history;
    std::size_t position = 0;
    for (const auto& message : checkpoint_.messages) {
      history.push_back(records::MessageRecord{.id = fmt::format("runtime-msg-{}", ++position),
                                               .role = message.role,
                                               .kind = message.role == "user" ? "user" : "assistant",
                                               .agent_name = message.agent_name,
                                               .content = message.content,
                                               .created_at = message.created_at,
                                               .attachments = {}});
    }
    return history;
  }

  // Follows the same rule as history_of: outside All mode the list is empty, so the note about
  // persistent artifacts is built from nothing.
  std::vector<chat::ConversationArtifactRow> artifacts_of(records::ProcessContextMode mode) const {
    std::vector<chat::ConversationArtifactRow> artifacts;
    if (mode != records::ProcessContextMode::All) return artifacts;
    std::size_t position = 0;
    for (const auto& artifact : checkpoint_.artifacts) {
      artifacts.push_back(chat::ConversationArtifactRow{.id = fmt::format("runtime-artifact-{}", ++position),
                                                        .label = artifact.label,
                                                        .artifact_type = artifact.artifact_type,
                                                        .path = artifact.path,
                                                        .created_at = artifact.created_at,
                                                        .status = artifact.status,
                                                        .metadata_json = artifact.metadata_json});
    }
    return artifacts;
  }

  // Covers the part of the attempt in which rows already exist. It returns errors without closing
  // anything, since run() calls fail_node for all of them.
  std::expected<NodeOutcome, std::string> after_start(const ActiveNodeExecution& execution,
                                                      orchestrator::turn::ToolRuntime tools,
                                                      const chat::NormalizedRunConfig& config,
                                                      std::vector<records::MessageRecord> history,
                                                      std::optional<nlohmann::json> schema,
                                                      const nlohmann::json& context, const std::string& input_json) {
    const auto& settings = *a_.node.process_settings;
    // Checked on each start and resume against the current settings. Because the rows exist by
    // now, an endpoint that has been removed or disabled is recorded as the failure of the node.
    auto selected = select_node_model_settings(settings_, settings.model_endpoint_id);
    if (!selected) return std::unexpected(std::move(selected.error()));
    trace("orchestrator_execute_start",
          fmt::format("run_id={} execution_run_id={}", a_.run_id, execution.execution_run_id));
    const auto execute_started = std::chrono::steady_clock::now();
    // The chosen settings are frozen in a shared const snapshot, so the loop and everything it
    // hands the snapshot to see the same endpoint for the whole run.
    auto result = run_loop(execution, std::move(tools), config, std::move(history), std::move(schema),
                           std::make_shared<const settings::SettingsSnapshot>(std::move(*selected)));
    trace("orchestrator_execute_complete",
          fmt::format("run_id={} execution_run_id={} duration_ms={} status={}", a_.run_id,
                      execution.execution_run_id, elapsed_ms(execute_started), result ? "success" : "error"));
    if (!result) {
      // Only the trace gets the text shortened to 240; the full error goes back to run() and into
      // the rows.
      trace("orchestrator_execute_error",
            fmt::format("run_id={} error={}", a_.run_id, compact_text(result.error(), 240)));
      return std::unexpected(std::move(result.error()));
    }

    // Copied and not moved, because response_text below still reads the messages of the result.
    std::vector<NodeRunMessage> messages;
    for (const auto& message : result->messages) {
      messages.push_back(NodeRunMessage{.id = message.id, .role = message.role, .agent_name = message.agent_name,
                                        .content = message.content, .created_at = message.created_at});
    }
    std::vector<records::RuntimeArtifact> artifacts;
    for (const auto& artifact : result->artifacts) {
      // An entry that does not read as a RuntimeArtifact is left out and does not fail the node,
      // so the list may be shorter than the one in the result.
      if (auto read = morvane::json::from_json_value<records::RuntimeArtifact>(artifact))
        artifacts.push_back(std::move(*read));
    }
    // Counted now because the vector is moved into the completion input, after which its size says
    // nothing. The artifacts are passed as a copy, since the NodeCompletion needs them again.
    const std::size_t message_count = messages.size();
    // Stored before the output is checked, so the messages and artifacts of a run survive even if
    // its output is then refused. The execution may already be 'completed' at that point, which
    // fail_node allows for.
    if (auto stored = complete_node_execution(runner_.db, NodeCompletionInput{.run_id = a_.run_id,
                                                                              .execution_run_id =
                                                                                  execution.execution_run_id,
                                                                              .status = result->status,
                                                                              .summary = result->summary,
                                                                              .finished_at = result->finished_at,
                                                                              .state_json = result->state_json,
                                                                              .messages = std::move(messages),
                                                                              .artifacts = artifacts,
                                                                              .node_run_id = execution.node_run_id,
                                                                              .pending_approval =
                                                                                  result->pending_approval});
        !stored)
      return std::unexpected(std::move(stored.error()));
    log_line(kLogTarget, fmt::format("{} attempt={} phase=process_node_orchestrator_result messages={} artifacts={} "
                                     "approval_pending={}",
                                     ids(), a_.attempt, message_count, artifacts.size(),
                                     result->pending_approval.has_value()));
    // A pause ends the attempt here without looking at any output. By now complete_node_execution
    // has moved a running node run to 'waiting_capability_approval'.
    if (result->pending_approval) {
      // Without stored state the execution could not go on after the decision. The error reaches
      // fail_node, which also accepts a node run that is already waiting for approval.
      if (result->state_json.empty()) return std::unexpected(std::string(kApprovalWithoutState));
      const auto& pending = *result->pending_approval;
      // The approval carries the attempt number and the input along with the call, so it can be
      // tied to this exact attempt. Its creation time is that of the pending call, its update time
      // that of the result.
      return NodeOutcome(records::ProcessNodeApprovalRecord{.id = new_prefixed_id("ppa"),
                                                            .run_id = a_.run_id,
                                                            .node_id = a_.node.id,
                                                            .node_label = a_.node.label,
                                                            .attempt = a_.attempt,
                                                            .capability_kind = pending.capability_kind,
                                                            .capability_id = pending.capability_id,
                                                            .capability_name = pending.capability_name,
                                                            .effect = pending.effect,
                                                            .summary = pending.summary,
                                                            .warnings = pending.warnings,
                                                            .created_at = pending.created_at,
                                                            .updated_at = result->recorded_at,
                                                            .approval_details = std::nullopt,
                                                            .approval_payload_json = pending.approval_payload_json,
                                                            .input_json = input_json});
    }
    std::string text = response_text(*result);
    std::string summary = text;
    // Line breaks become spaces so that the summary stays on one log line. `text` itself is left
    // untouched for the raw response.
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    summary = compact_text(summary, kSummaryLimit);
    std::optional<nlohmann::json> output;
    if (settings.outputs.empty()) {
      log_line(kLogTarget, fmt::format("{} attempt={} phase=process_node_text_output summary={}", ids(), a_.attempt,
                                       summary));
    } else {
      log_line(kLogTarget, fmt::format("{} attempt={} phase=process_node_structured_output_parse status=success "
                                       "summary={}",
                                       ids(), a_.attempt, summary));
      if (!result->structured_output) return std::unexpected(std::string(kOutputMissing));
      // The two checks form a chain: validate_structured_output gets the value returned by the
      // shape check, and its own return value becomes the output. The raw response was built
      // earlier and still shows what the model delivered.
      auto shaped = check_structured_output_shape(settings.outputs, *result->structured_output);
      if (!shaped) return std::unexpected(std::move(shaped.error()));
      auto keyed = validate_structured_output(settings.outputs, *shaped);
      if (!keyed) return std::unexpected(std::move(keyed.error()));
      output = std::move(*keyed);
    }
    auto completed_at = utc_timestamp_now();
    if (!completed_at) return std::unexpected(std::move(completed_at.error()));
    // On this path complete_node_execution has updated the execution run but not the node run,
    // which is still open. The completion therefore hands over the node run's id with the finish
    // time, response, artifacts, input and output.
    return NodeOutcome(NodeCompletion{.node_run_id = execution.node_run_id,
                                      .finished_at = *completed_at,
                                      .raw_response = std::move(text),
                                      .artifacts = std::move(artifacts),
                                      .input = context,
                                      .output = std::move(output)});
  }

  // Fills an OrchestratorRun, runs the loop to its end and brackets it with one progress step. The
  // callbacks stored in `run` refer to locals of this method, so neither `run` nor copies of those
  // callbacks may be used after it returns.
  std::expected<orchestrator::RunResult, std::string> run_loop(
      const ActiveNodeExecution& execution, orchestrator::turn::ToolRuntime tools,
      const chat::NormalizedRunConfig& config, std::vector<records::MessageRecord> history,
      std::optional<nlohmann::json> schema, std::shared_ptr<const settings::SettingsSnapshot> snapshot) {
    const auto mode = a_.node.process_settings->context_mode;
    trace("tool_catalog_load_start", fmt::format("execution_run_id={}", execution.execution_run_id));
    const auto catalog_started = std::chrono::steady_clock::now();
    auto catalog =
        tools::build_capability_catalog(orchestrator::turn::run_catalog_inputs(tools, config, snapshot.get()));
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    trace("tool_catalog_load_complete", fmt::format("execution_run_id={} duration_ms={}", execution.execution_run_id,
                                                    elapsed_ms(catalog_started)));
    orchestrator::OrchestratorRun run;
    // The orchestrator knows the execution by its own run id; the id of the surrounding process
    // run is kept apart in process_run_id.
    run.run_id = execution.execution_run_id;
    run.process_run_id = a_.run_id;
    run.process_execution_id = execution.execution_run_id;
    run.conversation_id = new_prefixed_id("node-conversation");
    run.mode = records::RunMode::ProcessNode;
    run.quality_trace = checkpoint_.quality_trace;
    // A fresh start has no state and a cut execution an empty one, so both begin from defaults. A
    // paused execution brings the state it was stored with.
    records::RunSessionState state = execution.state.value_or(records::RunSessionState{});
    state.run_mode = records::RunMode::ProcessNode;
    // Checks for emptiness first, as front() on an empty list is undefined. Only the first pending
    // call decides; if it is the file access call, the whole pending turn is cleared and the loop
    // does not take it up again.
    if (!state.pending_tool_calls.empty() && state.pending_tool_calls.front().tool_id == "internal.process.file_access")
      orchestrator::clear_pending_turn_state(state);
    // Has to come before `history` is moved into the run further down, because it reads the
    // messages.
    run.session_state = orchestrator::seed_active_task(std::move(state), history);
    // Upper bound on the rounds of the loop for this call. It is set anew on each start or resume,
    // not carried over from an earlier part of the execution.
    run.max_iterations = 20;
    run.cancellation = token_;
    run.catalog = std::move(*catalog);
    run.run_config = config;
    run.persistent_artifacts_note = orchestrator::format_persistent_artifacts_note(artifacts_of(mode));
    run.history = std::move(history);
    run.output_schema = std::move(schema);
    run.settings_snapshot = snapshot;
    run.file_access_context = tools.file_access;
    run.workspace_access = tools.attachments;
    // One new cache is shared by both access contexts, so a file read through one is known to the
    // other. Giving each its own cache would split that knowledge. Both pointers must be set
    // before these lines use them.
    run.file_access_context->read_digests = std::make_shared<file_access::ReadDigestCache>();
    run.workspace_access->file_access.read_digests = run.file_access_context->read_digests;
    run.model_runtime.service = tools.model_service;
    // Without an active endpoint in the snapshot the runtime keeps its default endpoint value;
    // that is not treated as an error here.
    if (const auto* endpoint = model::active_model_endpoint(*snapshot))
      run.model_runtime.endpoint = records::model_endpoint_snapshot_of(*endpoint);
    run.journal_db = runner_.db;
    run.stream_senders.emit_frontend = emit_;
    run.stream_senders.frontend = runner_.progress.hub();
    // Assigns the whole set of services, so it must stay ahead of the lines that fill in single
    // members; placed after them, it would overwrite them.
    run.tool_services = orchestrator::turn::run_tool_services(tools, runner_.db);
    run.tool_services.processes = bound_process_tools(runner_, a_.run_id);
    run.tool_services.triggers = runner_.hooks.trigger_tools;
    run.tool_services.delegation = runner_.hooks.delegation;
    if (runner_.internal_tools) {
      // The service is copied into the callback, which is only set when the runner has internal
      // tools. The token passed with each call is used, not the one held by this object.
      run.tool_services.connected = [service = *runner_.internal_tools](std::string_view tool_id,
                                                                        const nlohmann::json& arguments,
                                                                        const async::CancellationToken& cancel) {
        return connections::run_internal_tool(service, tool_id, arguments, &cancel);
      };
    }
    // Starts empty on a resume as well. A step begun before the pause is therefore unknown here,
    // and its finish is written as a new row.
    NodeProgressSink sink{.steps = {}, .execution_run_id = execution.execution_run_id, .db = runner_.db};
    // Translates the loop's phases into the two that the store knows: whatever is not Started
    // counts as Finished. A failed write is returned to whoever reported the step.
    run.progress = [&sink](const orchestrator::ProgressStepUpdate& update) {
      return persist_process_node_progress(
          sink, NodeProgressEvent{.phase = update.phase == orchestrator::ProgressPhase::Started
                                               ? NodeProgressPhase::Started
                                               : NodeProgressPhase::Finished,
                                  .step_key = update.step_key,
                                  .step = update.step});
    };
    run.request_model_action = orchestrator::request_model_action;
    // Adds the board's grants to the access decision. The target function takes the tool before
    // the call, the reverse of this callback's order, so take care when changing either signature.
    run.resolve_access = [&run](records::QueuedToolCall& call, const tools::ToolDescriptor& tool) {
      return resolve_call_access_with_board_grants(run, tool, call);
    };

    const std::string title(orchestrator::turn::node_progress_title);
    // Start and end of the request use this same key. The start inserts a row and remembers its id
    // under the key; the end finds the id and updates that row, so the request shows as one step
    // and not two.
    const std::string key = "process-node-request";
    // Reads run.history because `history` has been moved from. The last message is the prompt
    // added by run(), cut to 160; the fallback text covers an empty history, where back() would be
    // undefined.
    const std::string label =
        run.history.empty() ? std::string(kNoMessagesDetail) : compact_text(run.history.back().content, kStepDetailLimit);
    // Passed to the closing step too, so the updated row keeps the time at which the request
    // began.
    auto loop_started = utc_timestamp_now();
    if (!loop_started) return std::unexpected(std::move(loop_started.error()));
    auto step = [&](orchestrator::ProgressPhase phase, orchestrator::ProgressStep fields) {
      return run.progress(orchestrator::ProgressStepUpdate{.phase = phase, .step_key = key, .step = std::move(fields)});
    };
    // If this first write fails, the method returns before the loop starts and the model is not
    // asked at all.
    if (auto shown = step(orchestrator::ProgressPhase::Started,
                          orchestrator::turn::progress_step_started(title, label, *loop_started));
        !shown)
      return std::unexpected(std::move(shown.error()));
    trace("orchestrator_loop_start", fmt::format("execution_run_id={}", execution.execution_run_id));
    const auto loop_clock = std::chrono::steady_clock::now();
    auto outcome = orchestrator::run_orchestrator_loop(run);
    trace("orchestrator_loop_complete", fmt::format("execution_run_id={} duration_ms={} status={}",
                                                    execution.execution_run_id, elapsed_ms(loop_clock),
                                                    outcome ? "success" : "error"));
    if (!outcome) {
      // The failed step is written before the error is returned. Should that write fail as well,
      // its own error is returned in place of the loop's.
      if (auto shown = step(orchestrator::ProgressPhase::Completed,
                            orchestrator::turn::progress_step_failed(title, outcome.error(), *loop_started));
          !shown)
        return std::unexpected(std::move(shown.error()));
      return std::unexpected(std::move(outcome.error()));
    }
    auto result = orchestrator::build_run_result(std::move(*outcome));
    if (!result) return result;
    // A paused run has no final answer yet, so the step shows what is waiting for approval.
    const std::string detail = result->pending_approval ? result->pending_approval->summary
                                                        : compact_text(response_text(*result), kStepDetailLimit);
    // A pause is closed as a completed step too: the request to the model has ended, even though
    // the node has not.
    if (auto shown = step(orchestrator::ProgressPhase::Completed,
                          orchestrator::turn::progress_step_completed(title, detail, *loop_started));
        !shown)
      return std::unexpected(std::move(shown.error()));
    return result;
  }

  const ProcessRunner& runner_;
  const RunEmit& emit_;
  // The token and the attempt are held by value, the rest by reference, so a caller may pass
  // temporaries only for those two.
  NodeAttempt a_;
  const records::ProcessCheckpoint& checkpoint_;
  const std::vector<records::FlowNodeRecord>& nodes_;
  const settings::SettingsSnapshot& settings_;
  async::CancellationToken token_;
};

}  // namespace

std::expected<NodeOutcome, std::string> execute_process_node(const ProcessRunner& runner, const RunEmit& emit,
                                                             NodeAttempt attempt,
                                                             const records::ProcessCheckpoint& checkpoint,
                                                             const std::vector<records::FlowNodeRecord>& nodes,
                                                             const settings::SettingsSnapshot& settings,
                                                             const async::CancellationToken& token) {
  // The object lives only for this call and run() does not return before the loop has ended, so
  // the references it keeps stay valid throughout.
  NodeExecution execution(runner, emit, std::move(attempt), checkpoint, nodes, settings, token);
  return execution.run();
}

}  // namespace morvane::process::detail
