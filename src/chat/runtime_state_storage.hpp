#pragma once

// The conversation's runtime state, one JSON text in
// `conversations.runtime_state_json`. An unreadable text is never replaced
// by the empty state: the load fails and the caller's operation rolls back.

#include <expected>
#include <string>
#include <string_view>

#include "records/conversation_runtime_state.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

// No row or NULL: the empty state.
std::expected<records::ConversationRuntimeState, std::string> load_runtime_state(db::Transaction& tx,
                                                                                 std::string_view conversation_id);

// Replaces the stored state; a missing conversation is no failure.
std::expected<void, std::string> store_runtime_state(db::Transaction& tx, std::string_view conversation_id,
                                                     const records::ConversationRuntimeState& state);

}  // namespace morvane::chat
