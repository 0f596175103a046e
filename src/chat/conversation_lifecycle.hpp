#pragma once

// Storage closures that create, rename and delete conversations, the chat
// ones and the hidden workspace threads of process runs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpCreateConversation = "chat.create_conversation";
inline constexpr const char* kOpRenameConversation = "chat.rename_conversation";
inline constexpr const char* kOpDeleteConversation = "chat.delete_conversation";
inline constexpr const char* kOpListConversations = "chat.list_conversations";
inline constexpr const char* kOpCreateHidden = "conversation.create_hidden";
inline constexpr const char* kOpRenameThread = "conversation.rename";
inline constexpr const char* kOpDeleteThread = "conversation.delete";
inline constexpr const char* kListCorrelationId = "all";

inline constexpr const char* kConversationIdPrefix = "conv";
inline constexpr const char* kDefaultConversationTitle = "New Conversation";
inline constexpr const char* kConversationTitleEmpty = "Conversation title cannot be empty";
inline constexpr const char* kThreadNotFound = "Conversation was not found";
inline constexpr const char* kStopRunsBeforeDelete =
    "Stop all running agent and process runs for this conversation before deleting it.";

// "chat.create_conversation" (and the awaitable "conversation.create_hidden"
// with `hidden` true): one row, created_at = updated_at = now.
std::expected<void, std::string> insert_conversation(db::Transaction& tx, std::string_view id, std::string_view title,
                                                     std::string_view now, bool hidden);

// "chat.rename_conversation": an unarchived row or "Conversation '{}' was not found".
std::expected<void, std::string> rename_conversation_row(db::Transaction& tx, std::string_view id,
                                                         std::string_view title, std::string_view now);

// The compaction records, then the unarchived row; the number of rows removed.
std::expected<std::int64_t, std::string> delete_conversation_rows(db::Transaction& tx, std::string_view id);

// "chat.delete_conversation" and the awaitable "conversation.delete": refused
// while a chat or process run of it is running; queues its folder removal.
std::expected<void, std::string> delete_conversation(db::Transaction& tx, std::string_view id, std::int64_t now_seconds);

// An unarchived conversation, or "Conversation '{}' was not found".
std::expected<void, std::string> find_open_conversation(db::Transaction& tx, std::string_view id);

// The blocking thread forms used by the process tools.
std::expected<void, std::string> create_hidden_thread(db::Transaction& tx, std::string_view id, std::string_view title,
                                                      std::string_view now);
// Renames whatever row has the id (archived too); a missing one is no failure.
std::expected<void, std::string> rename_thread_blocking(db::Transaction& tx, std::string_view id,
                                                        std::string_view title, std::string_view now);
// Renames an unarchived thread, or "Conversation was not found".
std::expected<void, std::string> rename_thread(db::Transaction& tx, std::string_view id, std::string_view title,
                                               std::string_view now);
// Rolls back a thread made a moment earlier: no run check, a missing row is
// no failure; the folder removal is queued all the same.
std::expected<void, std::string> delete_thread_blocking(db::Transaction& tx, std::string_view id,
                                                        std::int64_t now_seconds);

}  // namespace morvane::chat
