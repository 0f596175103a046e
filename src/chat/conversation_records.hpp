/*
 * Pairs plain structs with json_record overloads that bind their members to the camelCase keys of
 * the JSON form. The overloads live in the namespace of their structs, so a call with json::Of of
 * such a struct can find them by argument-dependent lookup. Snapshot and view are built from the
 * smaller records here and from run, step, approval and budget records of other headers. A new
 * member needs its own json::field line, as nothing ties the two lists together at compile time.
 */
#pragma once

// The records of one conversation that the front end receives: its summary,
// message pages with their cursor, and the whole-conversation snapshot and view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat_run_records.hpp"
#include "records/approval_details.hpp"
#include "records/message_attachment_draft.hpp"
#include "records/message_record.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/record.hpp"

namespace morvane::chat {

struct ConversationSummary {
  std::string id;
  std::string title;
  std::string last_activity;
  std::string preview;
  std::string status;
  bool pinned = false;
  bool hidden_from_threads = false;
  std::vector<std::string> tags;

  // Compares member by member, so two summaries with the same tags in a different order are
  // unequal.
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

inline auto json_record(json::Of<ConversationSummary>) {
  using R = ConversationSummary;
  // The record name differs from the struct name, so renaming the struct does not change it. A
  // member left out here would still count in operator==.
  return json::record<R>("ConversationSummaryRecord", json::field(&R::id, "id"), json::field(&R::title, "title"),
                         json::field(&R::last_activity, "lastActivity"), json::field(&R::preview, "preview"),
                         json::field(&R::status, "status"), json::field(&R::pinned, "pinned"),
                         json::field(&R::hidden_from_threads, "hiddenFromThreads"), json::field(&R::tags, "tags"));
}

// Keyset position of a message page: the oldest message of the page last returned.
struct MessageCursor {
  // Messages can share one created_at, so the id is needed to tell them apart. If m1, m2 and m3
  // have the same time and a page starts at m2, the time alone would either skip m1 or repeat m2
  // and m3.
  std::string created_at;
  std::string id;

  friend bool operator==(const MessageCursor&, const MessageCursor&) = default;
};

inline auto json_record(json::Of<MessageCursor>) {
  return json::record<MessageCursor>("MessageCursor", json::field(&MessageCursor::created_at, "createdAt"),
                                     json::field(&MessageCursor::id, "id"));
}

// Handing next_cursor back to read_messages_page as its before argument asks for the next older
// page; an unset cursor there asks for the newest one, so a caller has to stop when next_cursor is
// empty.
struct MessagePage {
  std::vector<records::MessageRecord> items;  // oldest first
  std::optional<MessageCursor> next_cursor;   // only when older visible messages exist

  friend bool operator==(const MessagePage&, const MessagePage&) = default;
};

inline auto json_record(json::Of<MessagePage>) {
  return json::record<MessagePage>("MessagePage", json::field(&MessagePage::items, "items"),
                                   json::field(&MessagePage::next_cursor, "nextCursor"));
}

// One message to insert; no id means a new one is made.
struct NewChatMessage {
  std::string role;
  std::string content;
  std::string created_at;
  std::vector<records::MessageAttachmentDraft> attachments;
  std::optional<std::string> id;
  std::optional<std::string> agent_name;
};

// Live progress of a running run; these reads never have one.
using LiveRunValue = std::optional<nlohmann::json>;

// Differs from ConversationView in carrying the message page with its cursor and the progress
// sequence, and in having no artifacts.
struct ConversationSnapshot {
  ConversationSummary conversation;
  model::ContextBudgetRecord context_budget;
  // Repeats a run rather than taking it out of the list: runs is loaded separately and in full.
  std::optional<RunRecord> active_run;
  std::vector<RunRecord> runs;
  std::vector<StepRecord> steps;
  std::optional<records::PendingCapabilityApprovalRecord> pending_capability_approval;
  std::vector<QueuedSteer> pending_steers;
  LiveRunValue live_run;
  MessagePage message_page;
  // Stays 0 when the reader was given no sequence source, so 0 does not prove that the
  // conversation has had no progress.
  std::uint64_t sequence = 0;
};

// The keys are what the front end reads, so a C++ member can be renamed freely while its string
// stays as it is.
inline auto json_record(json::Of<ConversationSnapshot>) {
  using R = ConversationSnapshot;
  return json::record<R>(
      "ConversationSnapshot", json::field(&R::conversation, "conversation"),
      json::field(&R::context_budget, "contextBudget"), json::field(&R::active_run, "activeRun"),
      json::field(&R::runs, "runs"), json::field(&R::steps, "steps"),
      json::field(&R::pending_capability_approval, "pendingCapabilityApproval"),
      json::field(&R::pending_steers, "pendingSteers"), json::field(&R::live_run, "liveRun"),
      json::field(&R::message_page, "messagePage"), json::field(&R::sequence, "sequence"));
}

struct ConversationView {
  ConversationSummary conversation;
  // The items of one page without the cursor, so this list can be shorter than the conversation.
  std::vector<records::MessageRecord> messages;
  model::ContextBudgetRecord context_budget;
  std::optional<RunRecord> active_run;
  std::vector<RunRecord> runs;
  std::vector<StepRecord> steps;
  // read_view_history and read_view_pending leave this alone, so a view built by
  // build_conversation_state carries an empty list.
  std::vector<ConversationArtifactRow> artifacts;
  std::optional<records::PendingCapabilityApprovalRecord> pending_capability_approval;
  std::vector<QueuedSteer> pending_steers;
  LiveRunValue live_run;
};

inline auto json_record(json::Of<ConversationView>) {
  using R = ConversationView;
  // Goes by the name "ConversationState", not by the name of the struct.
  return json::record<R>(
      "ConversationState", json::field(&R::conversation, "conversation"), json::field(&R::messages, "messages"),
      json::field(&R::context_budget, "contextBudget"), json::field(&R::active_run, "activeRun"),
      json::field(&R::runs, "runs"), json::field(&R::steps, "steps"), json::field(&R::artifacts, "artifacts"),
      json::field(&R::pending_capability_approval, "pendingCapabilityApproval"),
      json::field(&R::pending_steers, "pendingSteers"), json::field(&R::live_run, "liveRun"));
}

}  // namespace morvane::chat
