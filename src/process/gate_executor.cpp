/*
 * Lets the model decide a gate: it is sent the gate's description, context and branches, must
 * answer with JSON naming one branch edge, and the checked choice is then stored with an advanced
 * copy of the run's checkpoint. One branch list feeds the prompt, the schema's enum and the final
 * check of the answer, so the three agree. Failures come back as error strings, and no decision is
 * stored until the last step, so a gate that fails earlier leaves the run at this node. On success
 * the caller gets the summary that was stored with the run.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/service/model_service.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/board_checks.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/gate_records.hpp"
#include "process/node_prompt_inputs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process::detail {
namespace {

inline constexpr const char* kNoOutputText = "Decision gate returned no output text";
inline constexpr const char* kNoEdgeId = "Decision gate did not return edgeId";
inline constexpr const char* kNoReason = "Decision gate did not return reason";
inline constexpr const char* kInvalidEdge = "Automatic gate returned invalid edgeId '{}'";
inline constexpr const char* kAutomaticNote = "Automatic route selected {}: {}";
inline constexpr std::size_t kBranchLabelLimit = 48;
inline constexpr std::size_t kReasonLogLimit = 120;

// The rules every automatic gate is sent with, 693 bytes.
inline constexpr const char* kGateRules =
    "You are evaluating a process decision gate. Return only JSON with edgeId and reason.\nRules:\n1. Choose the "
    "single branch best supported by the provided decision context.\n2. Prefer labeled upstream outputs and their "
    "values over internal ids.\n3. Use branch labels as the route conditions to evaluate.\n4. Do not default to "
    "branch order when the evidence supports a different route.\n5. If a threshold comparison refers to a value "
    "embedded inside an identifier string, use the relevant numeric portion when that interpretation is clearly "
    "supported by the context.\n6. The `reason` must be brief, concrete, and decision-specific.\n7. Do not include "
    "chain-of-thought, hidden reasoning, or long analysis.";

// Builds the user message in a fixed order: description, context as the mode allows, branches,
// answer shape. A description that trims to nothing is replaced by the node's label, so the
// section is not left empty.
std::string gate_prompt(const records::FlowNodeRecord& node, const records::DecisionNodeSettingsRecord& settings,
                        const nlohmann::json& context, const std::vector<records::ManualGateBranchRecord>& branches) {
  const std::string_view description = trim_unicode_whitespace(settings.description);
  std::string text = fmt::format("Evaluate the decision gate '{}'.\n\nDescription:\n{}\n", node.label,
                                 description.empty() ? std::string_view(node.label) : description);
  // In None mode the context argument is left out of the prompt entirely; the other two modes
  // print the same JSON and differ only in how the model is told to treat it.
  switch (settings.context_mode) {
    case records::ProcessContextMode::None:
      text += "\nDo not assume any previous node context. Evaluate this gate from its own description and available "
              "branches only.\n";
      break;
    case records::ProcessContextMode::All:
      text += fmt::format("\nUse the full accumulated process context below:\n{}\n", context.dump(2));
      break;
    case records::ProcessContextMode::Inputs:
      text += fmt::format("\nUse only these explicit inputs as decision context:\n{}\n", context.dump(2));
      break;
  }
  text += "\nAvailable branches:\n";
  // An edge e1 labelled Yes that leads to n2 is listed as "- e1 => Yes (target: n2)". The id comes
  // first because it, not the label, is what the answer has to repeat.
  for (const auto& branch : branches)
    text += fmt::format("- {} => {} (target: {})\n", branch.edge_id, branch.label, branch.target_node_id);
  text += "\nReturn only JSON using this shape:\n{\"edgeId\":\"...\",\"reason\":\"...\"}\n";
  text += "The `edgeId` must match exactly one available branch.\n";
  text += "The `reason` must be short and concrete.\n";
  return text;
}

}  // namespace

// Works in four stages: gather branches and context, ask the model, check the answer, persist.
// Errors before the model call and from the persist step are returned without a log line here;
// those from the reply onward up to the edge check go through the fail helper, which logs them
// first.
std::expected<std::string, std::string> execute_decision_gate(const ProcessRunner& runner,
                                                              const settings::SettingsSnapshot& settings,
                                                              const ProcessRunExecutionRecord& run,
                                                              const records::FlowNodeRecord& node, std::int64_t attempt,
                                                              const async::CancellationToken& token) {
  // Taken before the model call, so the span from started_at to finished_at in the node run
  // includes the time spent waiting for the model.
  auto started_at = utc_timestamp_now();
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  // A board whose branches do not pass this check ends the gate here, before a model request is
  // spent on it.
  auto branches = check_decision_branch_anchors(run.snapshot, node.id);
  if (!branches) return std::unexpected(std::move(branches.error()));
  // A node without decision settings is evaluated with a default-constructed record rather than
  // rejected.
  const records::DecisionNodeSettingsRecord decision = node.decision_settings.value_or(records::DecisionNodeSettingsRecord{});
  auto context = build_node_prompt_inputs(decision.context_mode, decision.inputs, run.checkpoint, run.snapshot.nodes);
  if (!context) return std::unexpected(std::move(context.error()));

  // The ids become the schema's enum, while the labels string serves log lines only. Two branches
  // give "e1:Yes | e2:No", each label shortened by compact_text with a limit of 48; the prompt
  // keeps the full labels.
  nlohmann::json edge_ids = nlohmann::json::array();
  std::string labels;
  for (const auto& branch : *branches) {
    edge_ids.push_back(branch.edge_id);
    if (!labels.empty()) labels += " | ";
    labels += fmt::format("{}:{}", branch.edge_id, compact_text(branch.label, kBranchLabelLimit));
  }
  model::ModelTurnRequest request;
  request.messages.push_back(model::Content(model::TextContent{.role = model::ModelMessageRole::System,
                                                               .content = kGateRules, .media = {}}));
  request.messages.push_back(model::Content(model::TextContent{
      .role = model::ModelMessageRole::User, .content = gate_prompt(node, decision, *context, *branches), .media = {}}));
  // The answer is read from the reply's text, so the model is given no tool to call instead.
  request.tool_choice = model::ModelToolChoice::None;
  // The enum limits edgeId to this gate's own edges and strict asks for exactly these two fields.
  // The reply is still checked field by field below, so correctness does not rest on the model
  // service honouring the schema.
  request.response_format = model::ModelResponseFormat{
      .json_schema = {.name = "process_decision_gate",
                      .schema = {{"type", "object"},
                                 {"additionalProperties", false},
                                 {"required", {"edgeId", "reason"}},
                                 {"properties",
                                  {{"edgeId", {{"type", "string"}, {"enum", edge_ids}}}, {"reason", {{"type", "string"}}}}}},
                      .strict = true}};

  const std::string line = fmt::format("run_id={} node_id={} node_label={} attempt={}", run.run.id, node.id,
                                       node.label, attempt);
  log_line(kLogTarget, fmt::format("run_id={} node_id={} node_label={} node_type=decision attempt={} "
                                   "phase=automatic_gate_model_call branch_count={} branch_labels={}",
                                   run.run.id, node.id, node.label, attempt, branches->size(), labels));
  // Logs the phase with the run, node and branch labels, then hands the same error back to the
  // caller. It captures locals by reference, so it must not outlive this call.
  auto fail = [&](const char* phase, std::string error) -> std::expected<std::string, std::string> {
    log_line(kLogTarget, fmt::format("{} phase={} branch_labels={} error={}", line, phase, labels, error));
    return std::unexpected(std::move(error));
  };
  // Has to come before the next line, which dereferences runner.tools.
  if (!runner.tools) return std::unexpected(std::string(kRunnerWithoutTools));
  auto reply = model::complete_model_turn(runner.tools->model_service, settings, request, token, std::nullopt);
  if (!reply) return fail("automatic_gate_request_failed", std::move(reply.error()));
  // A reply without text is told apart from a failed request. Text that is present but empty
  // passes here and fails in the parser instead.
  if (!reply->text) return fail("automatic_gate_response_missing", kNoOutputText);
  // Kept untrimmed because it is stored as the node run's raw_response; only the parser sees the
  // trimmed view.
  const std::string raw = *reply->text;
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(trim_unicode_whitespace(raw));
  } catch (const nlohmann::json::parse_error& error) {
    // The whole trimmed text has to be one JSON value, so an answer wrapped in prose or a code
    // fence ends up here.
    return fail("automatic_gate_response_parse_failed", error.what());
  }
  // The order of the tests matters: indexing an array or a number by key throws a type_error,
  // which the handler above does not catch, so is_object has to come first.
  if (!answer.is_object() || !answer.contains("edgeId") || !answer["edgeId"].is_string())
    return fail("automatic_gate_response_parse_failed", kNoEdgeId);
  const std::string edge_id = answer["edgeId"].get<std::string>();
  // A missing, non-string or blank reason all collapse to an empty string, which the next check
  // rejects. The trimmed view is copied at once because it points into a temporary that dies at
  // the end of this statement.
  const std::string reason = answer.contains("reason") && answer["reason"].is_string()
                                 ? std::string(trim_unicode_whitespace(answer["reason"].get<std::string>()))
                                 : std::string();
  if (reason.empty()) return fail("automatic_gate_response_parse_failed", kNoReason);
  // Logged before the id is matched against the branches, so this line can be followed by
  // automatic_gate_invalid_edge for the same attempt.
  log_line(kLogTarget, fmt::format("{} phase=automatic_gate_edge_selected edge_id={} reason={}", line, edge_id,
                                   compact_text(reason, kReasonLogLimit)));
  // Points into the branches vector, which must therefore stay unchanged until the decision has
  // been persisted.
  const records::ManualGateBranchRecord* chosen = nullptr;
  for (const auto& branch : *branches) {
    // The match is exact, with no trimming or case folding: "E1" does not select e1.
    if (branch.edge_id == edge_id) {
      chosen = &branch;
      break;
    }
  }
  if (!chosen) return fail("automatic_gate_invalid_edge", fmt::format(fmt::runtime(kInvalidEdge), edge_id));

  // Works on a copy, so the caller's run keeps its old checkpoint whether or not the persist
  // succeeds.
  records::ProcessCheckpoint checkpoint = run.checkpoint;
  // The node's output is the reason alone; the chosen edge travels separately as branch_edge_id.
  const nlohmann::json output = {{kDecisionReasonKey, reason}};
  checkpoint.completed_node_ids.push_back(node.id);
  checkpoint.execution_path.push_back(node.id);
  // A repeated visit to this node replaces its earlier output, while the two lists above gain a
  // further entry.
  checkpoint.outputs_by_node[node.id] = output;
  auto finished_at = utc_timestamp_now();
  if (!finished_at) return std::unexpected(std::move(finished_at.error()));
  const std::string summary = fmt::format(fmt::runtime(kDecisionSummary), node.label, chosen->label);
  // The model call can take a while, so the run may have ended meanwhile; the persist step checks
  // its status again inside the transaction. For a gate "Size" and branch "Large" the summary
  // reads "Decision Size -> Large" and the note "Automatic route selected Large: " plus the
  // reason. The context is stored as input_json even in None mode, where the prompt left it out.
  if (auto stored = persist_automatic_decision(runner.db, AutomaticDecision{.run_id = run.run.id,
                                                                            .node_id = node.id,
                                                                            .node_label = node.label,
                                                                            .attempt = attempt,
                                                                            .raw_response = raw,
                                                                            .input_json = context->dump(2),
                                                                            .output_json = output.dump(2),
                                                                            .branch_edge_id = chosen->edge_id,
                                                                            .next_node_id = chosen->target_node_id,
                                                                            .note = fmt::format(fmt::runtime(kAutomaticNote),
                                                                                                chosen->label, reason),
                                                                            .started_at = *started_at,
                                                                            .finished_at = *finished_at,
                                                                            .summary = summary,
                                                                            .checkpoint = std::move(checkpoint)});
      !stored)
    return std::unexpected(std::move(stored.error()));
  return summary;
}

}  // namespace morvane::process::detail
