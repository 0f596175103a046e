/*
 * Turns the pieces of a streaming model reply into events and sends each to two places: a trace on
 * the event hub and the full event to the frontend. A context built once from the run carries the
 * ids and both targets, so the emitting functions do not need the run itself. Deltas and failures
 * both pass through emit_model_stream_event, and the caller supplies the sequence numbers.
 */
#include "orchestrator/turn/model_stream_events.hpp"

#include "orchestrator/turn/json_values.hpp"
#include "utils/json/codec.hpp"
#include "utils/saturating.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::orchestrator::turn {
namespace {

// The trace gets the length in Unicode scalars in place of the text, so streamed content stays out
// of it.
nlohmann::json chars_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(count_scalars(*text)) : nlohmann::json(nullptr);
}

// Sets only what every kind shares; item, call, text and error fields are left for the caller to
// fill.
AgentStreamEvent event_base(const ModelStreamContext& context, std::uint64_t sequence, records::AgentStreamKind kind) {
  AgentStreamEvent event;
  event.conversation_id = context.conversation_id;
  event.run_id = context.run_id;
  event.process_run_id = context.process_run_id;
  event.model_turn = context.model_turn;
  event.sequence = sequence;
  event.kind = kind;
  return event;
}

}  // namespace

ModelStreamContext model_stream_context(const OrchestratorRun& run) {
  ModelStreamContext context;
  context.frontend = run.stream_senders.emit_frontend;
  context.run_id = run.run_id;
  context.conversation_id = run.conversation_id;
  context.process_run_id = run.process_run_id;
  context.event_hub = run.tool_services.event_hub;
  // The turn in progress is not counted yet, so with 0 finished turns this one is number 1. The
  // context must therefore be built before the counter moves on.
  context.model_turn = saturating_add(run.session_state.model_turns, 1);
  return context;
}

// Either target may be missing. The trace is published first, so it is there even when the
// frontend fails, and only the frontend's failure is returned.
std::expected<void, std::string> emit_model_stream_event(const ModelStreamContext& context,
                                                         const AgentStreamEvent& event) {
  if (context.event_hub) {
    events::RuntimeEvent trace;
    // The name comes from the kind's JSON form, which must be a string or this throws.
    const std::string kind = json::to_json_value(event.kind).get<std::string>();
    trace.code = "model.stream." + kind;
    trace.category = "model_stream";
    trace.source = "orchestrator";
    trace.kind = "trace";
    trace.status = event.kind == records::AgentStreamKind::Error ? "failed" : "running";
    trace.conversation_id = context.conversation_id;
    // Without a conversation the execution run id stays unset; the run can still be found by the
    // correlation id, which is set in both cases.
    if (context.conversation_id) trace.execution_run_id = context.run_id;
    trace.process_run_id = context.process_run_id;
    trace.call_id = event.tool_call_id;
    trace.correlation_id = context.run_id;
    trace.attributes = {{"modelTurn", event.model_turn},
                        {"sequence", event.sequence},
                        {"itemId", json_or_null(event.item_id)},
                        {"deltaChars", chars_or_null(event.delta)},
                        {"textChars", chars_or_null(event.text)},
                        {"toolName", json_or_null(event.tool_name)},
                        {"error", json_or_null(event.error)}};
    context.event_hub->publish_runtime_event(std::move(trace));
  }
  // With no frontend attached the event counts as delivered.
  if (context.frontend) return context.frontend(records::agent_stream_event, json::to_json_text(event));
  return {};
}

std::expected<void, std::string> forward_stream_delta(const ModelStreamContext& context, std::uint64_t sequence,
                                                      const model::ModelStreamDelta& delta) {
  AgentStreamEvent event;
  if (const auto* text = std::get_if<model::ModelStreamDelta::TextDelta>(&delta.value)) {
    event = event_base(context, sequence, records::AgentStreamKind::TextDelta);
    event.item_id = text->item_id;
    // The delta alone: the whole text in every event grows with its square.
    event.delta = text->delta;
  } else if (const auto* call = std::get_if<model::ModelStreamDelta::ToolCall>(&delta.value)) {
    event = event_base(context, sequence, records::AgentStreamKind::ToolCallReady);
    event.item_id = call->item_id;
    event.tool_call_id = call->call.call_id;
    // Only the call's id and name are forwarded, not its arguments.
    event.tool_name = call->call.name;
  } else {
    // Whatever is neither text nor a tool call is reported as the end of the message, so a new
    // delta type needs its own branch above.
    event = event_base(context, sequence, records::AgentStreamKind::MessageDone);
  }
  return emit_model_stream_event(context, event);
}

std::expected<void, std::string> emit_stream_failure(const ModelStreamContext& context, std::uint64_t sequence,
                                                     std::string_view error) {
  AgentStreamEvent event = event_base(context, sequence, records::AgentStreamKind::Error);
  // The error is shortened to a fixed limit before it goes out, so the trace and the frontend show
  // the same shortened text.
  event.error = compact_text(error, records::stream_error_text_limit);
  return emit_model_stream_event(context, event);
}

}  // namespace morvane::orchestrator::turn
