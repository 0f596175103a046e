/*
 * Builds the payloads of one model turn's stream. Each public builder first calls next(), which
 * takes the next number and copies the ids and the turn into a fresh payload. The builder then
 * fills just the members its kind uses, so the others stay empty. Numbers follow the order of
 * these calls, because the counter is the only state that changes.
 */
#include "records/frontend_event_payloads.hpp"

#include <limits>

#include "utils/text.hpp"

namespace morvane::records {

// last_used is a number already taken: with 0 the first payload gets 1, with 7 it gets 8.
AgentStreamSequence::AgentStreamSequence(std::optional<std::string> conversation_id, std::string run_id,
                                         std::optional<std::string> process_run_id, std::uint64_t model_turn,
                                         std::uint64_t last_used)
    : conversation_id_(std::move(conversation_id)),
      run_id_(std::move(run_id)),
      process_run_id_(std::move(process_run_id)),
      model_turn_(model_turn),
      sequence_(last_used) {}

AgentStreamPayload AgentStreamSequence::next(AgentStreamKind kind) {
  // At the maximum the counter stays put, so further payloads repeat that number instead of
  // wrapping to 0, which would sort them before the earlier ones.
  if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  AgentStreamPayload payload;
  payload.conversation_id = conversation_id_;
  payload.run_id = run_id_;
  payload.process_run_id = process_run_id_;
  payload.model_turn = model_turn_;
  payload.sequence = sequence_;
  payload.kind = kind;
  return payload;
}

// Both delta and text come from the caller; nothing is accumulated here.
AgentStreamPayload AgentStreamSequence::text_delta(std::optional<std::string> item_id, std::string delta,
                                                   std::string text) {
  AgentStreamPayload payload = next(AgentStreamKind::TextDelta);
  payload.item_id = std::move(item_id);
  payload.delta = std::move(delta);
  payload.text = std::move(text);
  return payload;
}

AgentStreamPayload AgentStreamSequence::tool_call_ready(std::optional<std::string> item_id, std::string tool_call_id,
                                                        std::string tool_name) {
  AgentStreamPayload payload = next(AgentStreamKind::ToolCallReady);
  payload.item_id = std::move(item_id);
  payload.tool_call_id = std::move(tool_call_id);
  payload.tool_name = std::move(tool_name);
  return payload;
}

AgentStreamPayload AgentStreamSequence::message_done() { return next(AgentStreamKind::MessageDone); }

AgentStreamPayload AgentStreamSequence::error(std::string_view failure) {
  AgentStreamPayload payload = next(AgentStreamKind::Error);
  payload.error = compact_text(failure, stream_error_text_limit);
  return payload;
}

}  // namespace morvane::records
