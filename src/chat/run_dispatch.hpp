#pragma once

// Where chat runs are created: a sent message either starts a run or waits
// as a queued steer behind the conversation's active run; a follow-up run
// takes the steers that piled up; a revision message starts a run at once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/run_config_storage.hpp"
#include "chat/transcript_storage.hpp"
#include "records/message_attachment_draft.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpPrepareSendDispatch = "chat.prepare_send_dispatch";
inline constexpr const char* kOpPrepareMessageRun = "chat.prepare_message_run";
inline constexpr const char* kOpSpawnFollowUpRun = "chat.spawn_follow_up_run";
inline constexpr const char* kOpCheckRunStart = "chat.run.check_start";
inline constexpr const char* kOpFollowUpDue = "chat.follow_up_due";

inline constexpr const char* kRunIdPrefix = "run";
inline constexpr const char* kPlanningSummary = "Planning next turn";
inline constexpr const char* kTopAgent = "orchestrator";
inline constexpr const char* kAttachmentsWhileActive = "Attachments cannot be queued while a run is active.";
inline constexpr const char* kAttachmentsWhileQueued =
    "Attachments cannot be added while pending steering messages are queued.";
inline constexpr std::size_t kAutoTitleLimit = 48;

// The run a run-starting operation created, for its worker.
struct ChatRunStart {
  std::string conversation_id;
  std::string run_id;
  NormalizedRunConfig config;
  bool operator==(const ChatRunStart&) const = default;
};

struct DispatchQueued {
  bool operator==(const DispatchQueued&) const = default;
};
using SendDispatchOutcome = std::variant<DispatchQueued, ChatRunStart>;

// What starting a run from the user's message carries; one time for every
// row the operation writes except the attachments'.
struct UserMessageRun {
  std::string conversation_id;
  std::string content;
  std::vector<records::MessageAttachmentDraft> attachments;
  std::string created_at;
  std::string message_id;
  NormalizedRunConfig config;
  model::ModelEndpointSnapshot endpoint;
};

std::expected<SendDispatchOutcome, std::string> dispatch_sent_message(db::Transaction& tx,
                                                                      const UserMessageRun& message,
                                                                      const IdMaker& make_id);

// Starts a run whatever the conversation's runs and queue hold.
std::expected<ChatRunStart, std::string> start_message_run(db::Transaction& tx, const UserMessageRun& message,
                                                           const IdMaker& make_id);

// Whether a follow-up run would start: the conversation is open, no run of
// it is active and a steer is queued. "Conversation '{}' was not found" for
// a missing or archived one.
std::expected<bool, std::string> follow_up_due(db::Transaction& tx, std::string_view conversation_id);

// A run of the queued steers (at most 100) when no run is active; nothing otherwise.
std::expected<std::optional<ChatRunStart>, std::string> start_follow_up_run(db::Transaction& tx,
                                                                            std::string_view conversation_id,
                                                                            const NormalizedRunConfig& config,
                                                                            const model::ModelEndpointSnapshot& endpoint,
                                                                            const IdMaker& make_id);

// Whether the run is still "running"; "Query returned no rows" for an unknown id.
std::expected<bool, std::string> run_may_start(db::Transaction& tx, std::string_view run_id);

}  // namespace morvane::chat
