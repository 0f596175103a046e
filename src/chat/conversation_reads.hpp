#pragma once

// The two reads that give the front end a whole conversation from one read
// transaction: the snapshot (with a message page and the progress sequence)
// and the view that every changing chat operation answers with.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "chat/conversation_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpGetConversationSnapshot = "chat.get_conversation_snapshot";
inline constexpr const char* kOpGetConversationState = "chat.get_conversation_state";
inline constexpr const char* kOpGetMessages = "chat.get_messages";
inline constexpr std::uint32_t kDefaultMessageLimit = 100;

// The conversation's current progress sequence, 0 when none was numbered.
using SequenceOf = std::function<std::uint64_t(const std::string&)>;

// The view in two parts, the pending approval and steers last: a progress
// report that takes its number between them reads in the order of its own.
std::expected<void, std::string> read_view_history(db::Transaction& tx, std::string_view conversation_id,
                                                   ConversationView& view);
std::expected<void, std::string> read_view_pending(db::Transaction& tx, std::string_view conversation_id,
                                                   ConversationView& view);

// The closure of "chat.get_conversation_state".
std::expected<ConversationView, std::string> build_conversation_state(db::Transaction& tx,
                                                                      std::string_view conversation_id);

// The closure of "chat.get_conversation_snapshot".
std::expected<ConversationSnapshot, std::string> read_conversation_snapshot(db::Transaction& tx,
                                                                            std::string_view conversation_id,
                                                                            std::uint32_t last_messages,
                                                                            const SequenceOf& sequence_of);

// The closure of "chat.get_messages": the page of an existing conversation.
std::expected<MessagePage, std::string> read_messages_page(db::Transaction& tx, std::string_view conversation_id,
                                                           const std::optional<MessageCursor>& before,
                                                           std::uint32_t limit);

}  // namespace morvane::chat
