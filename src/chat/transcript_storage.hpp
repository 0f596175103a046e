#pragma once

// The transcript of a conversation: `execution_messages` with the
// `message_attachments` rows that hang from them. Plain functions over the
// calling storage operation's transaction; none begins or ends one.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/conversation_records.hpp"
#include "records/compaction_summary_metadata.hpp"
#include "records/message_record.hpp"
#include "records/planner_memory.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

// The start of the note that marks a compacted context.
inline constexpr std::string_view kCompactionNotePrefix = "Context compacted";
inline constexpr const char* kLegacyCutoffMissing = "context.recoverable: legacy cutoff source is missing";
inline constexpr std::uint32_t kMaxMessagePage = 200;

// Makes a new record id from a prefix ("msg", "steer", "approval").
using IdMaker = std::function<std::string(std::string_view)>;

// One of the nine transcript kinds of a stored message.
std::string message_role_name(std::string_view role, const std::optional<std::string>& agent_name,
                              std::string_view content, std::string_view compaction_prefix);

// Whether the message list never shows messages of this agent name.
bool is_hidden_agent_name(std::string_view agent_name);

// One page of visible messages, newest page first, oldest first within it.
std::expected<MessagePage, std::string> page_chat_messages(db::Transaction& tx, std::string_view conversation_id,
                                                           const std::optional<MessageCursor>& cursor,
                                                           std::uint32_t limit, std::string_view compaction_prefix);

// Every message of the conversation, hidden ones included, in insertion order.
std::expected<std::vector<records::MessageRecord>, std::string> load_conversation_transcript(
    db::Transaction& tx, std::string_view conversation_id, std::string_view compaction_prefix);

// The transcript without status, boundary and compaction notes; a cutoff
// that names no message fails with kLegacyCutoffMissing.
std::expected<std::vector<records::MessageRecord>, std::string> load_history_checking_cutoff(
    db::Transaction& tx, std::string_view conversation_id, const std::optional<std::string>& cutoff_message_id,
    std::string_view compaction_prefix);

// Inserts the messages with their attachment rows; leaves `updated_at` alone.
std::expected<void, std::string> insert_chat_message(db::Transaction& tx, std::string_view conversation_id,
                                                     const std::vector<NewChatMessage>& messages,
                                                     const IdMaker& make_id);

// The planner memory of earlier versions and its cutoff message id.
using PlannerMemoryResult = std::pair<std::optional<records::PlannerMemory>, std::optional<std::string>>;
std::expected<PlannerMemoryResult, std::string> load_planner_memory(db::Transaction& tx,
                                                                    std::string_view conversation_id);

std::expected<std::vector<ConversationArtifactRow>, std::string> load_compaction_summaries(
    db::Transaction& tx, std::string_view conversation_id, bool only_compaction_summaries);

std::expected<std::optional<records::CompactionSummaryArtifactMetadata>, std::string>
parse_compaction_summary_metadata(const std::optional<std::string>& metadata);

}  // namespace morvane::chat
