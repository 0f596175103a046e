#pragma once

// The conversation summary: how one conversation shows in the list and at
// the head of every conversation document.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/conversation_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr std::size_t kPreviewLimit = 92;
inline constexpr const char* kConversationNotFound = "Conversation '{}' was not found";

// Up to four lower-cased words longer than 3 bytes, in text order. With a
// skip prefix: none when the trimmed text begins with it.
std::vector<std::string> summary_tags(std::string_view text, std::optional<std::string_view> skip_prefix = std::nullopt);

// The summary of one unarchived conversation; nothing when there is none.
std::expected<std::optional<ConversationSummary>, std::string> conversation_summary(db::Transaction& tx,
                                                                                     std::string_view conversation_id,
                                                                                     std::string_view skip_prefix);

// The closure of "chat.list_conversations": every unarchived conversation,
// pinned first, then by last activity, newest first.
std::expected<std::vector<ConversationSummary>, std::string> list_conversation_summaries(db::Transaction& tx);

}  // namespace morvane::chat
