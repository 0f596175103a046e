#pragma once

// The conversation reads and lifecycle of the chat runtime that stand on
// storage alone. Blocking calls run on the blocking pool; the workspace
// thread calls of process runs are awaitable.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "chat/conversation_reads.hpp"
#include "chat/conversation_records.hpp"
#include "db/db_handle.hpp"
#include "events/progress_publisher.hpp"
#include "utils/async/asio.hpp"

namespace morvane::chat {

// What the conversation calls work with: the database and the progress
// sequence numbers of the snapshot.
struct ConversationService {
  db::DbHandle db;
  std::optional<events::ProgressPublisher> progress;
};

// Trimmed title, "New Conversation" when absent or blank; answers the new state.
std::expected<ConversationView, std::string> new_conversation(const ConversationService& service,
                                                              const std::optional<std::string>& title, bool hidden);
std::expected<ConversationView, std::string> rename_conversation(const ConversationService& service,
                                                                 const std::string& id, const std::string& title);
std::expected<void, std::string> remove_conversation(const ConversationService& service, const std::string& id);

std::expected<std::vector<ConversationSummary>, std::string> list_conversations(const ConversationService& service);
std::expected<ConversationView, std::string> load_conversation_state(const ConversationService& service,
                                                                     const std::string& id);
std::expected<ConversationSnapshot, std::string> load_conversation_snapshot(const ConversationService& service,
                                                                           const std::string& id,
                                                                           std::uint32_t last_messages);
std::expected<MessagePage, std::string> load_messages_page(const ConversationService& service, const std::string& id,
                                                           const std::optional<MessageCursor>& before,
                                                           std::uint32_t limit);
std::expected<void, std::string> ensure_workspace_conversation(const ConversationService& service,
                                                               const std::string& id);

// The workspace thread calls of process runs; the new thread's id.
boost::asio::awaitable<std::expected<std::string, std::string>> create_hidden_conversation(
    db::DbHandle db, std::optional<std::string> title);
boost::asio::awaitable<std::expected<void, std::string>> rename_conversation_job(db::DbHandle db, std::string id,
                                                                                 std::string title);
boost::asio::awaitable<std::expected<void, std::string>> delete_conversation_job(db::DbHandle db, std::string id);

}  // namespace morvane::chat
