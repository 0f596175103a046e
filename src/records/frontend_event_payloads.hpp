/*
 * Defines what the front end receives while an agent works: numbered stream payloads for a model
 * turn, and progress payloads describing the conversation as a whole. AgentStreamSequence makes
 * the stream payloads and owns their numbering, while progress payloads are plain records whose
 * sequence number is supplied by whoever fills them. The json_record functions fix the key names
 * and their order, mapping snake_case members to camelCase keys. One payload type serves every
 * stream kind, with optional members for the parts that differ.
 */
#pragma once

// Payloads of the front-end events "agent-stream" and "agent-progress".
// Every member is always written, in declared order; absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/approval_details.hpp"
#include "records/message_record.hpp"
#include "utils/json/raw_json.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

inline constexpr std::string_view agent_stream_event = "agent-stream";
inline constexpr std::string_view agent_progress_event = "agent-progress";
inline constexpr std::size_t stream_error_text_limit = 240;

enum class AgentStreamKind { TextDelta, ToolCallReady, MessageDone, Error };

// The names stand in the order of the enumerators, so a new kind needs its name at the same
// position in this list.
constexpr auto json_enum(json::Of<AgentStreamKind>) {
  return json::unit_enum<AgentStreamKind>("AgentStreamKind",
                                          {"text_delta", "tool_call_ready", "message_done", "error"});
}

// The members from item_id on depend on the kind: a text delta fills item_id, delta and text, a
// ready tool call fills item_id, tool_call_id and tool_name, an error fills error, and a finished
// message fills none of them.
struct AgentStreamPayload {
  std::optional<std::string> conversation_id;
  std::string run_id;
  std::optional<std::string> process_run_id;
  std::uint64_t model_turn = 0;
  std::uint64_t sequence = 0;
  AgentStreamKind kind = AgentStreamKind::TextDelta;
  std::optional<std::string> item_id;
  std::optional<std::string> delta;
  std::optional<std::string> text;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> error;

  // Compares the sequence too, so two payloads with the same content but different places in the
  // stream are unequal.
  friend bool operator==(const AgentStreamPayload&, const AgentStreamPayload&) = default;
};

inline auto json_record(json::Of<AgentStreamPayload>) {
  using R = AgentStreamPayload;
  // A member added to the struct reaches the front end only when it is listed here as well.
  return json::record<R>("AgentStreamPayload", json::field(&R::conversation_id, "conversationId"),
                         json::field(&R::run_id, "runId"), json::field(&R::process_run_id, "processRunId"),
                         json::field(&R::model_turn, "modelTurn"), json::field(&R::sequence, "sequence"),
                         json::field(&R::kind, "kind"), json::field(&R::item_id, "itemId"),
                         json::field(&R::delta, "delta"), json::field(&R::text, "text"),
                         json::field(&R::tool_call_id, "toolCallId"), json::field(&R::tool_name, "toolName"),
                         json::field(&R::error, "error"));
}

// The payloads of one model turn's stream, numbered 1, 2, ... (saturating at
// the largest value instead of wrapping). The front end orders payloads by
// (modelTurn, sequence).
class AgentStreamSequence {
 public:
  // Pass the last number already used for the turn to continue its numbering; the default of 0
  // starts it at 1.
  AgentStreamSequence(std::optional<std::string> conversation_id, std::string run_id,
                      std::optional<std::string> process_run_id, std::uint64_t model_turn,
                      std::uint64_t last_used = 0);

  AgentStreamPayload text_delta(std::optional<std::string> item_id, std::string delta, std::string text);
  AgentStreamPayload tool_call_ready(std::optional<std::string> item_id, std::string tool_call_id,
                                     std::string tool_name);
  AgentStreamPayload message_done();
  // The failure text is compacted to 240 characters.
  AgentStreamPayload error(std::string_view failure);

  // Before the first payload this is the last_used given to the constructor; handing it to a new
  // sequence for the same turn continues without a gap.
  std::uint64_t last_sequence() const { return sequence_; }

 private:
  // Shared first step of the builders; each call uses up a number, even if the payload is never
  // sent.
  AgentStreamPayload next(AgentStreamKind kind);

  std::optional<std::string> conversation_id_;
  std::string run_id_;
  std::optional<std::string> process_run_id_;
  std::uint64_t model_turn_ = 0;
  // The last number handed out, not the next one.
  std::uint64_t sequence_ = 0;
};

// Records of the chat area that this area cannot know travel as the JSON text
// their own writers made.
struct AgentProgressPayload {
  std::uint64_t sequence = 0;  // the conversation's next progress sequence number
  std::string conversation_id;
  std::string run_id;
  std::string status;  // "running", "waiting", "completed" or "failed"
  std::string action;
  std::optional<json::RawJson> progress_event;
  json::RawJson conversation;
  std::optional<json::RawJson> run;
  std::optional<PendingCapabilityApprovalRecord> pending_capability_approval;
  std::vector<json::RawJson> pending_steers;  // oldest first, at most 100
  std::optional<json::RawJson> live_run;
  std::optional<MessageRecord> latest_message;
  std::optional<std::string> error;
};

inline auto json_record(json::Of<AgentProgressPayload>) {
  using R = AgentProgressPayload;
  return json::record<R>(
      "AgentProgressPayload", json::field(&R::sequence, "sequence"),
      json::field(&R::conversation_id, "conversationId"), json::field(&R::run_id, "runId"),
      json::field(&R::status, "status"), json::field(&R::action, "action"),
      json::field(&R::progress_event, "progressEvent"), json::field(&R::conversation, "conversation"),
      json::field(&R::run, "run"), json::field(&R::pending_capability_approval, "pendingCapabilityApproval"),
      json::field(&R::pending_steers, "pendingSteers"), json::field(&R::live_run, "liveRun"),
      json::field(&R::latest_message, "latestMessage"), json::field(&R::error, "error"));
}

// The limit for pending_steers above. Neither the struct nor its field list enforces it, so the
// code that fills the list has to.
inline constexpr std::size_t max_progress_pending_steers = 100;

}  // namespace morvane::records
