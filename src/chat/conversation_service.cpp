/*
 * Wraps the transaction closures of the lifecycle and read code in database calls, each tagged
 * with an operation name and a correlation id. Titles are trimmed, and times and new ids made,
 * before the write starts, so bad input or a failing clock costs no transaction. Creating and
 * renaming through the service write first and then load the fresh state in a second transaction.
 * The awaitable calls do the same kind of work on a bare database handle and return no view.
 */
#include "chat/conversation_service.hpp"

#include "chat/conversation_lifecycle.hpp"
#include "chat/conversation_summary.hpp"
#include "chat/workspace_files.hpp"
#include "db/db_facade.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::chat {
namespace {

// An absent title becomes an empty view and so meets the same test as a blank one: "  Plan  "
// gives "Plan", while "   " and no title give the default. The result is a copy, so it does not
// depend on the argument's lifetime.
std::string title_or_default(const std::optional<std::string>& title) {
  const std::string_view trimmed = title ? trim_unicode_whitespace(*title) : std::string_view();
  return trimmed.empty() ? std::string(kDefaultConversationTitle) : std::string(trimmed);
}

}  // namespace

std::expected<ConversationView, std::string> new_conversation(const ConversationService& service,
                                                              const std::optional<std::string>& title, bool hidden) {
  const std::string stored_title = title_or_default(title);
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // Made out here because the id is needed three times: as correlation id, in the closure and for
  // the read that follows.
  std::string id = new_prefixed_id(kConversationIdPrefix);
  auto created = db::db_write(service.db, kOpCreateConversation, id,
                              [id, stored_title, now = *now, hidden](db::Transaction& tx) {
                                return insert_conversation(tx, id, stored_title, now, hidden);
                              });
  if (!created) return std::unexpected(std::move(created.error()));
  // The write has already succeeded here. An error from this read therefore does not mean that
  // nothing was created, and calling again would make a second conversation under a new id.
  return load_conversation_state(service, id);
}

std::expected<ConversationView, std::string> rename_conversation(const ConversationService& service,
                                                                 const std::string& id, const std::string& title) {
  const std::string trimmed(trim_unicode_whitespace(title));
  // A blank title is refused here, whereas new_conversation replaces it with the default; a rename
  // must not silently overwrite an existing title.
  if (trimmed.empty()) return std::unexpected(std::string(kConversationTitleEmpty));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto renamed = db::db_write(service.db, kOpRenameConversation, id, [id, trimmed, now = *now](db::Transaction& tx) {
    return rename_conversation_row(tx, id, trimmed, now);
  });
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  // As a separate transaction, this can also show changes made by others since the rename.
  return load_conversation_state(service, id);
}

std::expected<void, std::string> remove_conversation(const ConversationService& service, const std::string& id) {
  // The cleanup job takes whole seconds, not the timestamp text that the rows store.
  const std::int64_t now = unix_seconds_now();
  return db::db_write(service.db, kOpDeleteConversation, id,
                      [id, now](db::Transaction& tx) { return delete_conversation(tx, id, now); });
}

std::expected<std::vector<ConversationSummary>, std::string> list_conversations(const ConversationService& service) {
  // A list has no single conversation to name, so a fixed correlation id stands in for one.
  return db::db_read(service.db, kOpListConversations, kListCorrelationId,
                     [](db::Transaction& tx) { return list_conversation_summaries(tx); });
}

std::expected<ConversationView, std::string> load_conversation_state(const ConversationService& service,
                                                                     const std::string& id) {
  return db::db_read(service.db, kOpGetConversationState, id,
                     [id](db::Transaction& tx) { return build_conversation_state(tx, id); });
}

std::expected<ConversationSnapshot, std::string> load_conversation_snapshot(const ConversationService& service,
                                                                           const std::string& id,
                                                                           std::uint32_t last_messages) {
  // Declared at function level so that the lock outlives the read below and is released on return.
  // Rows and sequence number then belong to the same point of the stream, provided that numbering
  // takes the same lock. Without a publisher it stays empty and locks nothing.
  std::unique_lock<std::mutex> held;
  SequenceOf sequence_of;
  if (service.progress) {
    held = service.progress->hold_stream(id);
    // Runs inside the read while the stream lock is held, so current_stream_sequence must not take
    // that lock again: std::mutex is not recursive. The publisher is captured by value.
    sequence_of = [progress = *service.progress](const std::string& key) { return progress.current_stream_sequence(key); };
  }
  return db::db_read(service.db, kOpGetConversationSnapshot, id,
                     [id, last_messages, sequence_of = std::move(sequence_of)](db::Transaction& tx) {
                       return read_conversation_snapshot(tx, id, last_messages, sequence_of);
                     });
}

std::expected<MessagePage, std::string> load_messages_page(const ConversationService& service, const std::string& id,
                                                           const std::optional<MessageCursor>& before,
                                                           std::uint32_t limit) {
  // The limit goes through as given; neither this call nor read_messages_page caps it.
  return db::db_read(service.db, kOpGetMessages, id,
                     [id, before, limit](db::Transaction& tx) { return read_messages_page(tx, id, before, limit); });
}

std::expected<void, std::string> ensure_workspace_conversation(const ConversationService& service,
                                                               const std::string& id) {
  // The database handle as first argument selects another overload, so this is not a call to
  // itself.
  return ensure_workspace_conversation(service.db, id);
}

// The parameters are taken by value because a coroutine may resume after the caller's arguments
// are gone. An asio awaitable starts lazily, so the clock is read when it is awaited, not when the
// function is called.
boost::asio::awaitable<std::expected<std::string, std::string>> create_hidden_conversation(
    db::DbHandle db, std::optional<std::string> title) {
  const std::string stored_title = title_or_default(title);
  auto now = utc_timestamp_now();
  if (!now) co_return std::unexpected(std::move(now.error()));
  std::string id = new_prefixed_id(kConversationIdPrefix);
  // The closure returns the id so that the write's result is already what the caller wants. The
  // return type is spelled out because the two returns, an error and a string, would not deduce to
  // one type.
  auto create = [id, stored_title, now = *now](db::Transaction& tx) -> std::expected<std::string, std::string> {
    if (auto inserted = insert_conversation(tx, id, stored_title, now, true); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    return id;
  };
  co_return co_await db::db_write_async(db, kOpCreateHidden, id, std::move(create));
}

boost::asio::awaitable<std::expected<void, std::string>> rename_conversation_job(db::DbHandle db, std::string id,
                                                                                 std::string title) {
  const std::string trimmed(trim_unicode_whitespace(title));
  if (trimmed.empty()) co_return std::unexpected(std::string(kConversationTitleEmpty));
  auto now = utc_timestamp_now();
  if (!now) co_return std::unexpected(std::move(now.error()));
  // Goes through rename_thread, so a missing or archived thread gives the error text without an
  // id.
  auto rename = [id, trimmed, now = *now](db::Transaction& tx) { return rename_thread(tx, id, trimmed, now); };
  co_return co_await db::db_write_async(db, kOpRenameThread, id, std::move(rename));
}

boost::asio::awaitable<std::expected<void, std::string>> delete_conversation_job(db::DbHandle db, std::string id) {
  const std::int64_t now = unix_seconds_now();
  // Uses the same closure body as remove_conversation, so running runs block this delete too;
  // delete_thread_blocking is the form without that check.
  auto remove = [id, now](db::Transaction& tx) { return delete_conversation(tx, id, now); };
  co_return co_await db::db_write_async(db, kOpDeleteThread, id, std::move(remove));
}

}  // namespace morvane::chat
