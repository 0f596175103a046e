/*
 * Loads a conversation's state by parsing one text column and stores it by serializing the whole
 * value over that column. Both steps run inside the caller's transaction and hand database errors
 * back unchanged.
 */
#include "chat/runtime_state_storage.hpp"

#include "db/connection.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {

using storage_steps::first_row;
using storage_steps::run;

std::expected<records::ConversationRuntimeState, std::string> load_runtime_state(db::Transaction& tx,
                                                                                 std::string_view conversation_id) {
  auto row = first_row(tx, "SELECT runtime_state_json FROM conversations WHERE id = ?1", conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A failed query has returned above; this is a query that found nothing. Keep the two apart, or
  // a database error would pass for an empty state.
  if (!*row) return records::ConversationRuntimeState{};
  const auto text = (*row)->column_optional_text(0);
  return records::load_stored_runtime_state(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

std::expected<void, std::string> store_runtime_state(db::Transaction& tx, std::string_view conversation_id,
                                                     const records::ConversationRuntimeState& state) {
  // The whole text is overwritten, so the state passed in must hold everything that is to survive.
  auto changed = run(tx, "UPDATE conversations SET runtime_state_json = ?1 WHERE id = ?2",
                     records::serialize_conversation_runtime_state(state), conversation_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace morvane::chat
