/*
 * Converts the outcome of a run into the record that is stored for it. A LoopStep is narrowed to
 * an outcome, the outcome becomes a RunResult with status, summary, messages and serialized state,
 * and a chat run copies that into its own type. Completed answers and plans give "completed"; a
 * run that waits gives "waiting" with a pending approval. One timestamp is taken at the start and
 * used throughout, so the times within a result agree.
 */
#include "orchestrator/engine/run_result.hpp"

#include <fmt/format.h>

#include "records/approval_payload.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::orchestrator {

namespace {

// Applies to summaries only; messages keep the full text.
constexpr std::size_t kSummaryLimit = 160;

chat::NewChatMessage assistant_message(std::string content, const std::string& now) {
  chat::NewChatMessage message;
  message.role = "assistant";
  message.content = std::move(content);
  message.created_at = now;
  message.agent_name = "orchestrator";
  return message;
}

// Describes the waiting call to the user. The details come from the typed payload if it can be
// read, else from what the state remembers of the last and pending tools.
chat::NewPendingApproval pending_approval_of(const records::RunSessionState& state, const std::string& summary,
                                             const std::string& now) {
  chat::NewPendingApproval out;
  // The ids come from the iteration number: iteration 3 gives "approval-batch-3" and
  // "approval-call-3".
  out.batch_id = fmt::format("approval-batch-{}", state.loop_iteration);
  out.call_id = fmt::format("approval-call-{}", state.loop_iteration);
  out.summary = summary;
  out.created_at = now;
  std::optional<records::ApprovalPayload> payload;
  if (state.pending_approval_payload) {
    auto read = records::deserialize_approval_payload(*state.pending_approval_payload);
    // A payload that cannot be read is no error: the generic description below is used, and its
    // raw JSON is still stored.
    if (read) payload = std::move(*read);
  }
  if (payload) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          // The kind depends on the payload's type, while the id, name and effect are fields that
          // every type must have for this visitor to compile.
          if constexpr (std::is_same_v<P, records::RewrittenMcpApproval>) out.capability_kind = "mcp";
          if constexpr (std::is_same_v<P, records::FileAccessApproval>) out.capability_kind = "internal";
          if constexpr (std::is_same_v<P, records::A2aRunControlApproval>) out.capability_kind = "a2a";
          out.capability_id = p.capability_id;
          out.capability_name = p.capability_name;
          out.effect = p.effect;
        },
        static_cast<const records::ApprovalPayload::variant&>(*payload));
    if (out.effect == "destructive") out.warnings = {std::string(destructive_hint_warning)};
  } else {
    const std::optional<std::string> first_pending =
        state.pending_tool_calls.empty() ? std::nullopt : std::optional<std::string>(state.pending_tool_calls[0].tool_id);
    out.capability_kind = "approval";
    out.effect = "approval";
    // Takes the last tool used, then the first pending call, then a fixed word. With no last tool
    // and a pending call to "x" the id is "x".
    out.capability_id = state.last_tool_id.value_or(first_pending.value_or("pending-approval"));
    // The name has one source more, the capability name kept in the state, which comes first.
    out.capability_name = state.pending_approval_capability_name.value_or(
        state.last_tool_id.value_or(first_pending.value_or("Pending approval")));
  }
  if (state.pending_approval_payload) {
    out.approval_payload_json = state.pending_approval_payload->dump();
  } else {
    // Keeps the JSON field filled when there is no payload. For iteration 3 it holds
    // runLoopIteration 3 and the placeholder type.
    nlohmann::json placeholder = {{"runLoopIteration", state.loop_iteration}, {"type", "rewritten_resume_placeholder"}};
    out.approval_payload_json = placeholder.dump();
  }
  return out;
}

}  // namespace

// Text of blanks alone counts as no answer and is an error; otherwise the trimmed text is
// returned.
std::expected<std::string, std::string> require_final_output(std::string_view text) {
  auto trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string(empty_final_output_text));
  return std::string(trimmed);
}

std::expected<RunResult, std::string> build_run_result(records::RunOutcome outcome) {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  RunResult result;
  result.recorded_at = *now;
  return std::visit(
      [&](auto&& o) -> std::expected<RunResult, std::string> {
        using O = std::decay_t<decltype(o)>;
        // Serialized for each kind of outcome, so a waiting run also keeps the state it is to go
        // on from.
        result.state_json = records::serialize_run_session_state(o.state);
        if constexpr (std::is_same_v<O, records::CompletedStep>) {
          auto final_text = require_final_output(o.final_answer);
          // An empty answer fails the whole result, even when structured output is present.
          if (!final_text) return std::unexpected(std::move(final_text.error()));
          // A process node's structured output is its answer; without one its
          // text is, kept as the message the node's record is made of.
          if (o.state.run_mode != RunMode::ProcessNode || !o.final_output)
            result.messages.push_back(assistant_message(*final_text, *now));
          result.status = "completed";
          result.summary = compact_text(*final_text, kSummaryLimit);
          result.finished_at = *now;
          // Moved only here, after the test above has looked at whether it is set.
          result.structured_output = std::move(o.final_output);
        } else if constexpr (std::is_same_v<O, records::PlanReadyStep>) {
          result.status = "completed";
          result.summary = compact_text(o.plan_markdown, kSummaryLimit);
          result.finished_at = *now;
          // The plan itself is the assistant's message; the summary is just its shortened form.
          result.messages.push_back(assistant_message(o.plan_markdown, *now));
        } else {
          // A waiting run gets no message and no finish time, since it has not ended.
          result.status = "waiting";
          result.summary = compact_text(o.summary, kSummaryLimit);
          result.pending_approval = pending_approval_of(o.state, o.summary, *now);
        }
        // The result is captured by reference, so without the move it would be copied into the
        // return value.
        return std::move(result);
      },
      std::move(outcome));
}

std::expected<RunResult, std::string> run_result_from_step(records::LoopStep step) {
  auto outcome = records::into_run_outcome(std::move(step));
  // A step that does not convert to an outcome comes back as an error and no result is built.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return build_run_result(std::move(*outcome));
}

// Structured output is not carried over; recorded_at becomes the chat result's timestamp.
chat::ChatRunResult to_chat_run_result(RunResult result) {
  chat::ChatRunResult out;
  out.status = std::move(result.status);
  out.summary = std::move(result.summary);
  out.timestamp = std::move(result.recorded_at);
  out.finished_at = std::move(result.finished_at);
  out.state_json = std::move(result.state_json);
  out.messages = std::move(result.messages);
  out.pending_approval = std::move(result.pending_approval);
  return out;
}

}  // namespace morvane::orchestrator
