#pragma once

// Steering messages written while a run is active wait in
// `pending_chat_steers` until a run injects them as user messages.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "chat/transcript_storage.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr std::size_t kMaxQueuedSteers = 100;

// The new steer id (prefix "steer").
std::expected<std::string, std::string> insert_queued_steer(db::Transaction& tx, std::string_view conversation_id,
                                                            std::string_view content, std::string_view created_at,
                                                            const IdMaker& make_id);

// The 100 oldest waiting messages, oldest first.
std::expected<std::vector<QueuedSteer>, std::string> list_queued_steers(db::Transaction& tx,
                                                                        std::string_view conversation_id);
// Whether any message waits to be injected.
std::expected<bool, std::string> has_queued_steers(db::Transaction& tx, std::string_view conversation_id);

// Turns the waiting messages into user messages of the transcript dated
// `injected_at`; the new message ids in queue order.
std::expected<std::vector<std::string>, std::string> inject_queued_steers(db::Transaction& tx,
                                                                          std::string_view conversation_id,
                                                                          std::string_view run_id,
                                                                          std::string_view injected_at,
                                                                          const IdMaker& make_id);

}  // namespace morvane::chat
