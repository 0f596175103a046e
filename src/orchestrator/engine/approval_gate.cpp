/*
 * Stops a run for the user's decision and returns a waiting step. Before execution, the resolved
 * calls are reduced to queued records, the batch hold stores them with the payload, and the wait
 * is shown as a started and a completed progress update. The hold has to come first, because the
 * progress details read the pending payload it stored. Run control uses its own hold and sends no
 * progress.
 */
#include "orchestrator/engine/approval_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orchestrator/approvals/approval_requests.hpp"
#include "orchestrator/turn/json_values.hpp"
#include "utils/time.hpp"

namespace morvane::orchestrator {

namespace {

nlohmann::json queued_call_details(const ResolvedToolCall& call) {
  const auto& c = call.call;
  return {{"toolId", c.tool_id},
          {"callId", turn::json_or_null(c.call_id)},
          {"thoughtSignature", turn::json_or_null(c.thought_signature)},
          {"requiresApproval", c.requires_approval},
          {"arguments", c.arguments},
          {"tool", tools::serialize_tool_descriptor(call.descriptor)}};
}

std::expected<void, std::string> show_approval_wait(OrchestratorRun& run, const std::vector<ResolvedToolCall>& calls,
                                                    const ResolvedToolCall& shown, const std::string& summary) {
  // Without a progress callback there is nothing to show, which counts as success, and the run
  // still waits.
  if (!run.progress) return {};
  // Both updates carry this key, so they belong to one step; loop iteration 4 gives
  // "approval-wait-4".
  const auto key = fmt::format("approval-wait-{}", run.session_state.loop_iteration);
  auto started_at = utc_timestamp_now();
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto input = arguments_json_text(shown.call.arguments);
  if (!input) return std::unexpected(std::move(input.error()));
  auto [server_name, tool_name] = tool_call_kind_label(shown.descriptor);
  ProgressStep step{"orchestrator",
                    "approval",
                    "running",
                    *started_at,
                    fmt::format("Approval required: {}", tool_call_step_title(shown.descriptor)),
                    summary,
                    std::nullopt,
                    server_name,
                    tool_name,
                    *input,
                    std::nullopt};
  // The step is copied here because it is changed and sent again below.
  if (auto sent = run.progress(ProgressStepUpdate{ProgressPhase::Started, key, step}); !sent) return sent;

  // A failed clock read is tolerated here and leaves finished_at empty, whereas a missing start
  // time above is an error.
  auto finished_at = utc_timestamp_now();
  nlohmann::json queued = nlohmann::json::array();
  for (const auto& call : calls) queued.push_back(queued_call_details(call));
  nlohmann::json details = {{"approvalRequired", true},
                            {"summary", summary},
                            {"approvalPayload", run.session_state.pending_approval_payload.value_or(nullptr)},
                            {"queuedCalls", std::move(queued)}};
  auto details_text = arguments_json_text(details);
  if (!details_text) return std::unexpected(std::move(details_text.error()));
  // The phase sent is Completed while the status says "waiting": the step has ended but the user's
  // decision is still open.
  step.status = "waiting";
  step.finished_at = finished_at ? std::optional<std::string>(*finished_at) : std::nullopt;
  step.output_json = std::move(*details_text);
  return run.progress(ProgressStepUpdate{ProgressPhase::Completed, key, std::move(step)});
}

}  // namespace

std::expected<TurnStep, std::string> gate_before_execution(OrchestratorRun& run,
                                                           const std::vector<ResolvedToolCall>& calls) {
  std::vector<records::QueuedToolCall> queued;
  queued.reserve(calls.size());
  for (const auto& call : calls) queued.push_back(call.call);
  // Returns a reference into calls, which outlives the hold that uses it. When several calls share
  // a tool id, the first one's descriptor is taken.
  auto descriptor_of = [&](std::string_view id)
      -> std::expected<std::reference_wrapper<const tools::ToolDescriptor>, std::string> {
    for (const auto& call : calls) {
      if (call.call.tool_id == id) return std::cref(call.descriptor);
    }
    return std::unexpected(fmt::format("Tool '{}' is not visible in this run.", id));
  };
  auto held = approvals::hold_batch_for_approval(run.session_state, queued, descriptor_of);
  if (!held) return std::unexpected(std::move(held.error()));
  // Entering the gate without a marked call is an error, so past this line the search for the
  // shown call must find one.
  if (!*held) return std::unexpected(std::string("No call of the action needs approval."));
  // The batch hold does not touch this flag; clearing it here keeps an earlier consent from
  // covering the new batch.
  run.session_state.pending_tool_calls_approved = false;
  // Same test and order as in the hold, so the step shows the call the payload was built for.
  const auto shown = std::ranges::find_if(calls, [](const auto& c) { return c.call.requires_approval; });
  if (auto shown_ok = show_approval_wait(run, calls, *shown, **held); !shown_ok) {
    return std::unexpected(std::move(shown_ok.error()));
  }
  // The summary is moved only now, after the progress step has read it.
  return WaitingStep{std::move(**held)};
}

std::expected<TurnStep, std::string> gate_run_control(OrchestratorRun& run, const tools::ToolDescriptor& agent,
                                                      records::A2aRunControlRequest request,
                                                      std::optional<std::string> answers_call_id) {
  if (auto held = approvals::hold_run_control_request(run.session_state, agent, std::move(request),
                                                      std::move(answers_call_id));
      !held) {
    return std::unexpected(std::move(held.error()));
  }
  // This hold returns no summary, so the text is read back from the state it has just written.
  return WaitingStep{run.session_state.pending_approval_summary.value_or("")};
}

}  // namespace morvane::orchestrator
